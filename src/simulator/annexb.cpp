/*
 * Finds start codes in one forward scan and returns the units between them as views, so the
 * stream's bytes must outlive the result.
 */
#include "simulator/annexb.h"

namespace quibo::simulator {

namespace detail {
extern const std::uint8_t testPatternBytes[];
extern const std::size_t testPatternBytes_size;
}  // namespace detail

ByteView testPatternH264() { return {detail::testPatternBytes, detail::testPatternBytes_size}; }

std::vector<ByteView> splitAnnexBNALs(ByteView b) {
  std::vector<ByteView> out;
  bool begun = false;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (begun) {
        std::size_t end = i;
        // In 00 00 01 67 AA 00 00 00 01 the second match is at index 6; dropping the zero at 5
        // leaves 67 AA.
        if (end > start && b[end - 1] == 0) --end;
        if (end > start) out.push_back(b.subspan(start, end - start));
      }
      begun = true;
      start = i + 3;
      i += 3;
      continue;
    }
    ++i;
  }
  if (begun && start < b.size()) out.push_back(b.subspan(start));
  return out;
}

std::uint8_t nalType(ByteView nal) { return nal.empty() ? 0 : nal[0] & 0x1F; }

}  // namespace quibo::simulator
