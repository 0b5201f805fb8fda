// The serial Deframer over a mixed stream (frames of 5-176 bytes, noise between them, fed in
// random chunks of 1-1024 bytes) against a byte-by-byte state machine over a std::deque that
// builds each payload by push_back. Both produce the same frames, summaries included; the
// "Cut" pair leaves the summaries out to show the splitting alone.

#include <benchmark/benchmark.h>

#include <deque>
#include <random>

#include "sensormesh/codec.h"

namespace {

using namespace quibo;
using namespace quibo::sensormesh;

// Replays one pseudo-random byte stream through two deframers and checks that each finds the
// number of frames planted in it. mixedStream() builds the bytes and the chunk sizes once, and
// run() hands the chunks in order to a callable around the deframer under test. A deframer keeps
// its state between chunks, so a frame cut by a chunk edge is finished by the next one. The stream
// ends with a whole frame, so each pass starts between frames.
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> chunks;
  std::size_t frames = 0;
};

// Built on the first call, which run() makes before its timed loop. The fixed seed gives the same
// stream on each run of the same build.
const Stream& mixedStream() {
  static const Stream s = [] {
    Stream st;
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> len(5, 176), noise(0, 12), byte(0, 255), chunk(1, 1024);
    const std::uint8_t codes[] = {0x00, 0x03, 0x05, 0x0C, 0x80, 0x8A, 0x8B, 0x88, 0x42};
    while (st.bytes.size() < (1u << 20)) {
      for (int i = noise(rng); i > 0; --i) {
        std::uint8_t b = static_cast<std::uint8_t>(byte(rng));
        // A '>' in the noise would look like the start of a frame and throw the count off.
        st.bytes.push_back(b == '>' ? 0 : b);
      }
      const int n = len(rng);
      st.bytes.push_back('>');
      // Length, low byte first. It includes the type code, so the loop below adds n - 1 bytes, and
      // these may hold '>' because the length decides where the frame ends.
      st.bytes.push_back(static_cast<std::uint8_t>(n & 0xFF));
      st.bytes.push_back(static_cast<std::uint8_t>(n >> 8));
      st.bytes.push_back(codes[byte(rng) % std::size(codes)]);
      for (int i = 1; i < n; ++i) st.bytes.push_back(static_cast<std::uint8_t>(byte(rng)));
      ++st.frames;
    }
    for (std::size_t at = 0; at < st.bytes.size();) {
      // The last chunk is cut to what is left, so the sizes add up to the whole stream.
      const std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(chunk(rng)), st.bytes.size() - at);
      st.chunks.push_back(c);
      at += c;
    }
    return st;
  }();
  return s;
}

// The straightforward form: every byte through a deque, every payload grown by push_back.
class DequeDeframer {
 public:
  explicit DequeDeframer(bool summaries) : summaries_(summaries) {}
  // Appends finished frames to out without clearing it. An unfinished frame waits in state_, want_
  // and payload_ for the next call.
  void Push(ByteView in, std::vector<Frame>& out) {
    for (auto b : in) pending_.push_back(b);
    while (!pending_.empty()) {
      const std::uint8_t c = pending_.front();
      pending_.pop_front();
      switch (state_) {
        case 0:
          if (c == '>') state_ = 1;
          break;
        case 1:
          want_ = c;
          state_ = 2;
          break;
        case 2:
          want_ = static_cast<std::uint16_t>(want_ | (c << 8));
          payload_.clear();
          // A length of 0 or above 176 sends it back to looking for '>': 2C 01 reads as 300 and is
          // refused. An accepted payload therefore has a first byte to use as the type.
          state_ = (want_ == 0 || want_ > 176) ? 0 : 3;
          break;
        default:
          payload_.push_back(c);
          if (payload_.size() == want_) {
            Frame f;
            f.At = SystemClock().WallNanos();
            f.Type = payload_[0];
            f.Payload = payload_;
            if (summaries_) f.Summary = decodeSummary(f.Payload);
            out.push_back(std::move(f));
            state_ = 0;
          }
      }
    }
  }

 private:
  bool summaries_;
  std::deque<std::uint8_t> pending_;
  int state_ = 0;
  std::uint16_t want_ = 0;
  Bytes payload_;
};

template <typename Feed>
void run(benchmark::State& state, Feed&& feed) {
  const Stream& s = mixedStream();
  std::vector<Frame> out;
  std::size_t frames = 0;
  for (auto _ : state) {
    // Reset on each pass, so the check after the loop compares a single pass with the stream.
    frames = 0;
    std::size_t at = 0;
    for (std::size_t c : s.chunks) {
      // Clearing keeps the vector's capacity, so later chunks seldom have to allocate for it.
      out.clear();
      feed(ByteView(s.bytes.data() + at, c), out);
      frames += out.size();
      at += c;
    }
    benchmark::DoNotOptimize(frames);
  }
  if (frames != s.frames) state.SkipWithError("frames differ from the stream's");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_Deframer(benchmark::State& state) {
  Deframer d(SystemClock());
  run(state, [&](ByteView in, std::vector<Frame>& out) { d.PushInto(in, out); });
}
BENCHMARK(BM_Deframer)->Unit(benchmark::kMillisecond);

void BM_DequeBaseline(benchmark::State& state) {
  DequeDeframer d(true);
  run(state, [&](ByteView in, std::vector<Frame>& out) { d.Push(in, out); });
}
BENCHMARK(BM_DequeBaseline)->Unit(benchmark::kMillisecond);

void BM_DeframerCut(benchmark::State& state) {
  Deframer d(SystemClock());
  // Has to match DequeDeframer(false) below, or the Cut pair would compare different work.
  d.SetSummaries(false);
  run(state, [&](ByteView in, std::vector<Frame>& out) { d.PushInto(in, out); });
}
BENCHMARK(BM_DeframerCut)->Unit(benchmark::kMillisecond);

void BM_DequeBaselineCut(benchmark::State& state) {
  DequeDeframer d(false);
  run(state, [&](ByteView in, std::vector<Frame>& out) { d.Push(in, out); });
}
BENCHMARK(BM_DequeBaselineCut)->Unit(benchmark::kMillisecond);

}  // namespace
