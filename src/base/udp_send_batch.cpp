/*
 * Gathers outgoing datagrams back to back in one buffer per batch and sends them once the current
 * reads are handled. A writer calls Reserve, fills the room and calls Commit, which lists the
 * batch for FlushAll. The list and the pass depth are per thread, so a batch must be used and
 * destroyed on one thread.
 */
#include "base/udp_send_batch.h"

#include <QUdpSocket>
#include <algorithm>
#include <array>

namespace quibo {

namespace {

// Read passes running on this thread (a handler may run another reader's pass) and the batches
// holding datagrams until the current batch of reads is handled.
thread_local int passDepth = 0;
thread_local std::array<UDPSendBatch*, 16> waiting{};
thread_local std::size_t waitingCount = 0;

}  // namespace

UDPSendBatch::UDPSendBatch(QUdpSocket& sock, std::size_t roomBytes)
    : sock_(sock),
      fd_(sock.socketDescriptor()),
      room_(new std::uint8_t[roomBytes]),
      roomBytes_(roomBytes),
      native_(newNative()) {}

UDPSendBatch::~UDPSendBatch() {
  // Flush leaves the batch listed, so unlist must follow or FlushAll would meet a dangling
  // pointer.
  Flush();
  unlist();
}

bool UDPSendBatch::Gathering() { return passDepth > 0; }

bool UDPSendBatch::open() const {
  return fd_ != -1 && sock_.state() == QAbstractSocket::ConnectedState &&
         sock_.socketDescriptor() == fd_;
}

void UDPSendBatch::unlist() {
  if (!listed_) return;
  listed_ = false;
  auto* end = waiting.begin() + waitingCount;
  auto* it = std::find(waiting.begin(), end, this);
  if (it == end) return;
  std::move(it + 1, end, it);
  --waitingCount;
}

std::span<std::uint8_t> UDPSendBatch::Reserve(std::size_t n) {
  reserved_ = 0;
  if (passDepth == 0 || n == 0 || n > roomBytes_ || !open()) return {};
  // A batch that cannot be listed would miss FlushAll, so it gathers nothing.
  if (!listed_ && waitingCount == waiting.size()) return {};
  // With 65000 of 65536 bytes used, a request for 1000 sends first and then starts at offset 0.
  if (count_ == kUDPSendBatch || roomBytes_ - used_ < n) Flush();
  reserved_ = n;
  return {room_.get() + used_, n};
}

void UDPSendBatch::Commit(std::size_t n) {
  if (reserved_ == 0 || n > reserved_) return;
  reserved_ = 0;
  offsets_[count_] = used_;
  lengths_[count_] = n;
  ++count_;
  used_ += n;
  if (!listed_) {
    listed_ = true;
    waiting[waitingCount++] = this;
  }
}

void UDPSendBatch::Flush() {
  if (count_ == 0) return;
  if (open()) {
    sendGathered();
  } else {
    failed_ += count_;
  }
  count_ = 0;
  used_ = 0;
}

void UDPSendBatch::FlushAll() {
  while (waitingCount > 0) {
    UDPSendBatch* b = waiting[--waitingCount];
    // Already popped, so a later Commit must list it again.
    b->listed_ = false;
    b->Flush();
  }
}

UDPSendBatch::Pass::Pass() { ++passDepth; }

UDPSendBatch::Pass::~Pass() {
  if (--passDepth == 0) FlushAll();
}

}  // namespace quibo
