/*
 * Builds the HTML answers shown in the browser after a sign-in attempt and turns a response into
 * the text of an HTTP answer. The two Write functions fill a response's header, status and body
 * through SetPage, with the markup coming from Page; SerializeResponse later reads those same
 * fields. Nothing is sent from here: the caller gets a string and has to write it out.
 */
#include "cliauth/pages.h"

#include <string>

namespace quibo::cliauth {

namespace {

// The two pages differ only in title, heading, heading colour and text.
std::string Page(std::string_view title, std::string_view heading, std::string_view colour,
                 std::string_view escaped_text) {
  // The arguments go into the markup as they are, so text that is not a literal has to pass
  // through EscapeHTML first, as WriteErrorPage does with its message.
  std::string p;
  p += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  p += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  p += title;
  p += "</title>\n<style>\n";
  p += "html,body{margin:0;height:100%;}\n";
  p += "body{background:#0a0a0e;color:#ececef;"
       "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
       "display:flex;align-items:center;justify-content:center;min-height:100vh;"
       "box-sizing:border-box;padding:40px;text-align:center;}\n";
  p += "h1{font-size:28px;font-weight:600;margin:0 0 12px 0;color:";
  p += colour;
  p += ";}\n";
  p += "p{font-size:16px;color:#a4a4ac;max-width:360px;line-height:1.6;margin:0 auto;}\n";
  p += "</style>\n</head>\n<body>\n<main>\n<h1>";
  p += heading;
  p += "</h1>\n<p>";
  p += escaped_text;
  p += "</p>\n</main>\n</body>\n</html>\n";
  return p;
}

void SetPage(httpsec::Response& w, int status, std::string body) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Status = status;
  w.Body = std::move(body);
}

}  // namespace

// Goes over the input once, so the & that begins a replacement is not escaped again: a<b becomes
// a&lt;b and not a&amp;lt;b.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WriteSuccessPage(httpsec::Response& w) {
  SetPage(w, 200,
          Page("Signed in · Quibo", "Signed in", "#5a8a6a",
               "You're authenticated. You can close this window and return to the Quibo app."));
}

void WriteErrorPage(httpsec::Response& w, int status, std::string_view message) {
  SetPage(w, status,
          Page("Sign-in error · Quibo", "Sign-in could not be completed", "#d98a8a",
               EscapeHTML(message)));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Content-Length and Connection are added here after the stored headers, so a response that
// already carried them would send them twice.
std::string SerializeResponse(const httpsec::Response& w, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(w.Status) + " " + std::string(StatusText(w.Status)) +
                    "\r\n";
  for (const auto& [name, value] : w.Headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Counted in bytes of the UTF-8 body, and also for head_only, so a HEAD answer announces the
  // length the full answer would have.
  out += "Content-Length: " + std::to_string(w.Body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += w.Body;
  return out;
}

}  // namespace quibo::cliauth
