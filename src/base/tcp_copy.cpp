/*
 * Moves bytes from one socket to the other in a single loop, pump(), which every source signal and
 * each drain of the destination enters again. The loop runs until the source has nothing to read,
 * the destination holds too much, or the copy ends. finish() records the first ending only, cuts
 * the signals and posts onEnd to the event loop. A copy runs once: after an end or Stop(), Start()
 * does nothing.
 */
#include "base/tcp_copy.h"

#include <QObject>
#include <QTimer>

namespace quibo {

bool PassThrough(ByteView chunk, const CopyWrite& write) {
  write(chunk);
  return true;
}

TCPCopy::TCPCopy(QTcpSocket* src, QTcpSocket* dst, TCPCopyOptions opts)
    : src_(src), dst_(dst), opts_(std::move(opts)) {
  // Qt reads a buffer size of 0 as unlimited, and a zero-length read would move nothing.
  if (opts_.chunk == 0) opts_.chunk = kTCPCopyChunk;
}

TCPCopy::~TCPCopy() { Stop(); }

void TCPCopy::Start() {
  if (running_ || ended_ || !src_ || !dst_) return;
  running_ = true;
  ctx_ = std::make_unique<QObject>();
  QObject* ctx = ctx_.get();
  // Qt reads ahead into its own buffer without limit unless told otherwise; two chunks keep the
  // next read ready without holding a flood.
  src_->setReadBufferSize(static_cast<qint64>(2 * opts_.chunk));
  QObject::connect(src_, &QTcpSocket::readyRead, ctx, [this] { pump(); });
  // The end signals also go through pump(), so that bytes still buffered are copied before the end
  // is reported.
  QObject::connect(src_, &QTcpSocket::readChannelFinished, ctx, [this] { pump(); });
  QObject::connect(src_, &QTcpSocket::disconnected, ctx, [this] { pump(); });
  QObject::connect(src_, &QTcpSocket::errorOccurred, ctx,
                   [this](QAbstractSocket::SocketError) { pump(); });
  QObject::connect(dst_, &QTcpSocket::bytesWritten, ctx, [this](qint64) {
    if (paused_) pump();
  });
  QObject::connect(dst_, &QTcpSocket::disconnected, ctx, [this] {
    if (!ended_) finish(CopyEnd::WriteError, "destination closed");
  });
  // Bytes that arrived before the connections were made may bring no further readyRead, so one
  // pass is posted for them.
  QTimer::singleShot(0, ctx, [this] { pump(); });
}

void TCPCopy::Stop() {
  running_ = false;
  ended_ = true;
  ctx_.reset();  // drops every connection and the posted end
}

bool TCPCopy::sourceFinished() const {
  if (!src_) return true;
  // Unread bytes outlive the connection: a closed source is not finished until they are drained.
  if (src_->bytesAvailable() > 0) return false;
  return src_->state() == QAbstractSocket::UnconnectedState || !src_->isOpen() ||
         src_->state() == QAbstractSocket::ClosingState;
}

void TCPCopy::pump() {
  // A write, the filter or onActivity may raise a signal that leads back here; the nested call
  // returns and the outer loop carries on.
  if (!running_ || ended_ || pumping_) return;
  pumping_ = true;
  bool stop = false;
  bool writeFailed = false;
  const CopyWrite write = [this, &writeFailed](ByteView b) {
    if (writeFailed || b.empty() || !dst_) return;
    if (dst_->write(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size())) !=
        static_cast<qint64>(b.size())) {
      writeFailed = true;
    }
  };
  for (;;) {
    if (!src_ || !dst_ || dst_->state() != QAbstractSocket::ConnectedState) {
      pumping_ = false;
      finish(CopyEnd::WriteError, dst_ ? dst_->errorString().toStdString() : "destination gone");
      return;
    }
    // Tested before each read, so a plain copy can pass the limit by up to one chunk: at exactly 1
    // MiB unwritten another 32 KiB is still read. The bytesWritten handler resumes a paused copy.
    if (static_cast<std::size_t>(dst_->bytesToWrite()) > opts_.maxUnwritten) {
      paused_ = true;
      pumping_ = false;
      return;
    }
    paused_ = false;
    if (src_->bytesAvailable() <= 0) break;
    if (buf_.size() < opts_.chunk) buf_.resize(opts_.chunk);
    const qint64 n = src_->read(reinterpret_cast<char*>(buf_.data()),
                                static_cast<qint64>(opts_.chunk));
    if (n <= 0) break;
    bytes_ += static_cast<std::size_t>(n);
    if (opts_.onActivity) opts_.onActivity();
    const ByteView chunk(buf_.data(), static_cast<std::size_t>(n));
    if (opts_.filter) {
      stop = !opts_.filter(chunk, write);
    } else {
      write(chunk);
    }
    if (ended_) {  // the filter or the hook stopped the copy
      pumping_ = false;
      return;
    }
    if (writeFailed) {
      pumping_ = false;
      finish(CopyEnd::WriteError, dst_ ? dst_->errorString().toStdString() : "destination gone");
      return;
    }
    if (stop) {
      pumping_ = false;
      finish(CopyEnd::Stopped, {});
      return;
    }
  }
  pumping_ = false;
  if (!sourceFinished()) return;
  const QAbstractSocket::SocketError err = src_ ? src_->error() : QAbstractSocket::UnknownSocketError;
  // UnknownSocketError is also what a socket reports when no error was ever set, so it counts as a
  // plain close.
  if (!src_ || err == QAbstractSocket::RemoteHostClosedError ||
      err == QAbstractSocket::UnknownSocketError) {
    finish(CopyEnd::Closed, {});
    return;
  }
  const std::string text = src_->errorString().toStdString();
  const bool resetOrClosed = text.find("reset") != std::string::npos ||
                             text.find("closed") != std::string::npos;
  finish(resetOrClosed ? CopyEnd::Closed : CopyEnd::ReadError, text);
}

void TCPCopy::finish(CopyEnd end, std::string error) {
  if (ended_) return;
  ended_ = true;
  running_ = false;
  paused_ = false;
  if (!ctx_) return;
  QObject* ctx = ctx_.get();
  QObject::disconnect(ctx, nullptr, nullptr, nullptr);
  if (src_) QObject::disconnect(src_, nullptr, ctx, nullptr);
  if (dst_) QObject::disconnect(dst_, nullptr, ctx, nullptr);
  if (!opts_.onEnd) return;
  CopyResult r{end, std::move(error), bytes_};
  // ctx is the timer's context, so Stop() or destruction before the event runs drops the callback.
  QTimer::singleShot(0, ctx, [this, r] {
    auto onEnd = opts_.onEnd;  // the copy may be destroyed by it
    onEnd(r);
  });
}

}  // namespace quibo
