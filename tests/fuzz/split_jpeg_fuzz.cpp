// Feeds random bytes in random read sizes to the detection grabber's JPEG reader and checks its
// frames against a one-pass cut of the whole stream: frames only from FF D8 to FF D9, none over
// 4 MiB, the same frames whatever the read sizes.
//
// Input: one byte n, then n bytes of read sizes (each 1..256, cycled), then the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxyrun/detection_grab.h"

using namespace quibo;
using namespace quibo::proxyrun;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Bytes> wholeStream(const std::uint8_t* p, std::size_t n) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t s = pos;
    while (s + 1 < n && !(p[s] == 0xFF && p[s + 1] == 0xD8)) ++s;
    if (s + 1 >= n) return out;
    std::size_t e = s + 2;
    while (e + 1 < n && !(p[e] == 0xFF && p[e + 1] == 0xD9)) ++e;
    if (e + 1 >= n) return out;
    out.emplace_back(p + s, p + e + 2);
    pos = e + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t nSizes = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* sizes = data + 1;
  const std::uint8_t* stream = data + 1 + nSizes;
  const std::size_t n = size - 1 - nSizes;

  JPEGReader reader;
  std::vector<Bytes> got;
  bool ok = true;
  std::size_t i = 0, k = 0;
  while (i < n && ok) {
    const std::size_t step = nSizes ? std::size_t{sizes[k++ % nSizes]} + 1 : n;
    const std::size_t len = std::min(step, n - i);
    ok = reader.Feed(ByteView(stream + i, len), [&](Bytes f) {
      Check(f.size() >= 4 && f.size() <= kMaxJPEGFrame);
      Check(f[0] == 0xFF && f[1] == 0xD8 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9);
      got.push_back(std::move(f));
    });
    i += len;
    Check(reader.Buffered() <= kMaxJPEGFrame + 256 || !ok);
  }
  if (ok) Check(got == wholeStream(stream, n));

  // splitJPEG alone: what it consumes and cuts stays inside the buffer.
  std::size_t scanned = 0;
  const JPEGSplit s = splitJPEG(ByteView(stream, n), true, &scanned);
  Check(s.consumed <= n);
  if (s.frame) Check(s.frameStart + s.frameLen == s.consumed);
  return 0;
}
