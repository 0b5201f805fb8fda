#pragma once

// One direction of a TCP relay: bytes read from a source socket are written to a destination
// socket on the engine thread, 32 KiB at a time. QTcpSocket buffers writes without limit, so the
// copy stops reading while the destination holds more than 1 MiB unwritten and goes on once it
// has drained; the source's own read buffer is bounded too, so a slow destination holds the
// sender back through TCP instead of growing memory. How a copy ended comes back as a value.

#include <QPointer>
#include <QTcpSocket>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"

namespace quibo {

inline constexpr std::size_t kTCPCopyChunk = 32 * 1024;
inline constexpr std::size_t kTCPCopyMaxUnwritten = 1024 * 1024;

enum class CopyEnd {
  Closed,      // the source ended its stream, or the connection was reset
  ReadError,   // any other read failure of the source
  WriteError,  // the destination could not take the bytes
  Stopped,     // the filter ended it, or Stop()
};

struct CopyResult {
  CopyEnd end = CopyEnd::Closed;
  std::string error;  // the socket's error text; empty for a clean end of stream and Stopped
  std::size_t bytes = 0;  // read from the source over the copy's life
};

// What a filter hands on; write copies the bytes into the destination's buffer.
using CopyWrite = std::function<void(ByteView)>;
// Sees every chunk read; writes whatever should reach the destination (nothing, the chunk, or
// other bytes). Returns false to end the copy at once (CopyEnd::Stopped).
using CopyFilter = std::function<bool(ByteView chunk, const CopyWrite& write)>;

struct TCPCopyOptions {
  std::size_t chunk = kTCPCopyChunk;
  std::size_t maxUnwritten = kTCPCopyMaxUnwritten;
  CopyFilter filter;                   // empty: every chunk passes unchanged
  std::function<void()> onActivity;    // after every chunk read; may be empty
  // Called once, from the event loop (never inside Start or Stop), unless the copy was Stopped
  // or destroyed first. The copy may be destroyed from it.
  std::function<void(CopyResult)> onEnd;
};

class TCPCopy {
 public:
  // Neither socket is owned; both must outlive the copy or be closed before they go.
  TCPCopy(QTcpSocket* src, QTcpSocket* dst, TCPCopyOptions opts);
  ~TCPCopy();
  TCPCopy(const TCPCopy&) = delete;
  TCPCopy& operator=(const TCPCopy&) = delete;

  // Starts reading; bytes already buffered in the source are copied from the loop.
  void Start();
  // Stops reading and forgets the sockets' signals; onEnd is not called. Safe to repeat.
  void Stop();

  bool Running() const { return running_; }
  bool Paused() const { return paused_; }  // waiting for the destination to drain
  std::size_t Bytes() const { return bytes_; }

 private:
  void pump();
  void finish(CopyEnd end, std::string error);
  bool sourceFinished() const;

  QPointer<QTcpSocket> src_;
  QPointer<QTcpSocket> dst_;
  TCPCopyOptions opts_;
  std::unique_ptr<QObject> ctx_;  // the receiver of every connection; gone with the copy
  quibo::Bytes buf_;
  bool running_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool pumping_ = false;
  std::size_t bytes_ = 0;
};

// Forwards a whole chunk unchanged; the filter of a plain copy.
bool PassThrough(ByteView chunk, const CopyWrite& write);

}  // namespace quibo
