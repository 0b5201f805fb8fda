#pragma once

// A scripted RTSP server on the test thread: it records each request and answers it through
// the test's script, so a test can refuse, misanswer or go silent.

#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/message_reader.h"

namespace quibo::videofeed::testing {

class ScriptedServer {
 public:
  // The answer to a request ("" for none); conn lets a script send more or close.
  using Script = std::function<std::string(const rtsp::MessageHead& req, QTcpSocket& conn)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listening_ = server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* c = server_.nextPendingConnection()) {
        ++connections_;
        auto reader = std::make_shared<rtsp::MessageReader>(true);
        QObject::connect(c, &QTcpSocket::readyRead, c, [this, c, reader] {
          const QByteArray b = c->readAll();
          reader->Append(std::string_view(b.constData(), static_cast<std::size_t>(b.size())));
          for (;;) {
            auto h = reader->Next();
            if (!h || !*h) return;
            requests_.push_back(**h);
            const std::string a = script_(**h, *c);
            if (!a.empty()) c->write(a.data(), static_cast<qint64>(a.size()));
          }
        });
      }
    });
  }

  bool Listening() const { return listening_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  const std::vector<rtsp::MessageHead>& Requests() const { return requests_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Methods() const {
    std::vector<std::string> m;
    for (const auto& r : requests_) m.push_back(r.StartLine.substr(0, r.StartLine.find(' ')));
    return m;
  }

  // Answers as a well-behaved UDP server does; tests override one step.
  static std::string Ok(const rtsp::MessageHead& req, const std::string& extra = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + req.Header("cseq") + "\r\n" + extra + "\r\n";
  }
  static std::string Method(const rtsp::MessageHead& req) {
    return req.StartLine.substr(0, req.StartLine.find(' '));
  }
  static std::string UDPSetup(const rtsp::MessageHead& req) {
    const std::string t = req.Header("transport");
    return Ok(req, "Transport: " + t + ";server_port=40000-40001\r\nSession: abc123\r\n");
  }

 private:
  QTcpServer server_;
  Script script_;
  bool listening_ = false;
  int connections_ = 0;
  std::vector<rtsp::MessageHead> requests_;
};

}  // namespace quibo::videofeed::testing
