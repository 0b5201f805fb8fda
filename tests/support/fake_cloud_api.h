#pragma once

#include "support/server_thread.h"

// A fake cloud REST API over loopback HTTP/1.1 for client, sign-in and shell tests.
//
// It listens on 127.0.0.1 on a free port, on a thread of its own with its own event loop, so the
// code under test may block its own thread in a request. Each request is recorded and answered
// from a handler or a reply table keyed by method and raw path; a reply may also hang, trickle
// its body, redirect or close the connection without an answer. Every answer closes the
// connection. Every public method may be called from any thread; a handler runs on the server's
// thread and must not block.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;
class QTcpServer;
class QTcpSocket;
class QThread;

namespace quibo::testsupport {

struct FakeHTTPRequest {
  std::string method;
  std::string target;  // the request target as sent: raw path and query
  std::string path;    // target before the first "?", still percent-encoded
  std::string query;   // target after the first "?" (without it); empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  QByteArray body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeHTTPReply {
  enum class Mode {
    Normal,   // the whole answer at once
    Hang,     // read the request, never answer (the connection stays open)
    Trickle,  // headers at once, then the body in chunks, one per interval
    Close,    // reset the connection without any answer
    Drop,     // close the connection in order (FIN) without any answer
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  QByteArray body;
  Mode mode = Mode::Normal;
  int trickle_chunk = 1;
  std::chrono::milliseconds trickle_interval{50};
  // Wait this long before answering (on a timer: other connections are served meanwhile).
  // Zero takes the server's SetReplyDelay.
  std::chrono::milliseconds delay{0};

  static FakeHTTPReply JSON(int status, QByteArray body);
  static FakeHTTPReply Text(int status, QByteArray body);
  static FakeHTTPReply Redirect(int status, const std::string& location);
  static FakeHTTPReply Hang();
  static FakeHTTPReply Close();
  static FakeHTTPReply Drop();
  static FakeHTTPReply Trickle(int status, QByteArray body, int chunk,
                               std::chrono::milliseconds interval);
};

class FakeCloudAPI {
 public:
  // A reply for the request, or nullopt to fall through to the reply table.
  using Handler = std::function<std::optional<FakeHTTPReply>(const FakeHTTPRequest&)>;

  // Binds 127.0.0.1 on a free port (or on port, when not 0) and starts the server thread.
  explicit FakeCloudAPI(quint16 port = 0);
  ~FakeCloudAPI();
  FakeCloudAPI(const FakeCloudAPI&) = delete;
  FakeCloudAPI& operator=(const FakeCloudAPI&) = delete;

  // Closes the listener and every connection (hanging ones too) and ends the thread. Idempotent.
  void Stop();

  // The cloud goes away for a while and comes back: Refuse closes the listener and every open
  // connection, so new connections are refused by the system; Return listens on the same port
  // again (false when it cannot be bound). Records, replies and the handler stay.
  void Refuse();
  bool Return();

  quint16 Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // The answer to method + raw path (query not part of the key). Unmatched requests get 404
  // with {"error":{"code":"not_found","message":"no route"}}.
  void SetReply(const std::string& method, const std::string& path, FakeHTTPReply reply);
  // Asked first for every request.
  void SetHandler(Handler handler);
  // Every answer waits this long first unless its reply sets a delay of its own; the server
  // keeps accepting and answering other connections meanwhile.
  void SetReplyDelay(std::chrono::milliseconds d);

  std::vector<FakeHTTPRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least n requests were recorded, running the calling thread's event loop
  // meanwhile. False on time-out.
  bool WaitForRequests(std::size_t n, int timeout_ms = 5000) const;
  // Connections that are open now (hanging or trickling ones included).
  int OpenConnections() const { return open_.load(); }

  // Size caps of the request reader; larger requests get 431 or 413.
  static constexpr int kMaxHeaderBytes = 64 * 1024;
  static constexpr int kMaxBodyBytes = 32 * 1024 * 1024;

 private:
  void onConnection();  // server thread
  void deliver(QTcpSocket* sock, const FakeHTTPReply& reply);  // server thread
  FakeHTTPReply answer(const FakeHTTPRequest& req);  // server thread
  void runOnServer(const std::function<void()>& fn) const { server_thread_.Run(fn); }

  ServerThread server_thread_{"fake-cloud-api"};
  QObject* ctx_ = server_thread_.Context();  // parent of the sockets and timers
  QTcpServer* server_ = nullptr;
  quint16 port_ = 0;
  std::atomic<int> open_{0};

  mutable std::mutex mu_;
  std::vector<FakeHTTPRequest> requests_;
  std::map<std::string, FakeHTTPReply> table_;
  Handler handler_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace quibo::testsupport
