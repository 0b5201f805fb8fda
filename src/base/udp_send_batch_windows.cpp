#ifdef _WIN32

#include "base/winsock.h"  // first: before anything that includes windows.h

#include "base/udp_send_batch.h"

namespace quibo {

// Windows has no batched datagram send for a plain socket: the gathered datagrams go one send
// each, still after the batch of reads that produced them.
struct UDPSendBatch::Native {};

void UDPSendBatch::NativeDelete::operator()(Native* n) const { delete n; }

std::unique_ptr<UDPSendBatch::Native, UDPSendBatch::NativeDelete> UDPSendBatch::newNative() {
  return std::unique_ptr<Native, NativeDelete>(new Native);
}

void UDPSendBatch::sendGathered() {
  for (std::size_t i = 0; i < count_; ++i) {
    const int sent = ::send(static_cast<SOCKET>(fd_),
                            reinterpret_cast<const char*>(room_.get() + offsets_[i]),
                            static_cast<int>(lengths_[i]), 0);
    if (sent == SOCKET_ERROR) {
      ++failed_;
    } else {
      sentBytes_ += static_cast<std::uint64_t>(sent);
    }
  }
}

}  // namespace quibo

#endif  // _WIN32
