// The test camera's RTP packetiser against libavformat's "rtp" muxer, over the 161 NAL units of
// the embedded test pattern, both cutting at 1,400 payload bytes (pkt_size 1412).
//
// BM_PacketizeNAL: packetizeNAL into reused buffers, the marker set on each unit's last packet,
// as SendNAL does before it writes.
// BM_FFmpegRTPMuxer: one av_write_frame per unit (its Annex B start code in front) into an I/O
// context that counts and discards every packet. ffmpeg aggregates small units (the parameter
// sets) into STAP-A packets, so its packet count is lower.
// Both report NAL units per second (items_per_second) and the packets of one pass.
//
// Run by hand: ./build/bench/simulator_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "simulator/annexb.h"
#include "simulator/rtp_packetize.h"

#ifdef QUIBO_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}
#endif

namespace {

using namespace quibo;
using namespace quibo::simulator;

const std::vector<ByteView>& units() {
  static const std::vector<ByteView> u = splitAnnexBNALs(testPatternH264());
  return u;
}

void BM_PacketizeNAL(benchmark::State& state) {
  RTPPackets out;
  std::uint16_t seq = 0;
  std::uint64_t packets = 0, passes = 0;
  for (auto _ : state) {
    std::uint32_t ts = 0;
    for (ByteView u : units()) {
      const std::size_t n = packetizeNAL(u, ts, seq, 0x51A0C0DE, out);
      out.MutablePacket(n - 1)[1] |= 0x80;
      packets += n;
      ts += 3000;
    }
    benchmark::DoNotOptimize(out.data.data());
    ++passes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(passes * units().size()));
  state.counters["packets_per_pass"] = static_cast<double>(packets) / static_cast<double>(passes);
}
BENCHMARK(BM_PacketizeNAL);

#ifdef QUIBO_HAVE_LIBAV
struct sinkCounter {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int countPacket(void* opaque, const std::uint8_t*, int size) {
#else
int countPacket(void* opaque, std::uint8_t*, int size) {
#endif
  auto* c = static_cast<sinkCounter*>(opaque);
  ++c->packets;
  c->bytes += static_cast<std::uint64_t>(size);
  return size;
}

void BM_FFmpegRTPMuxer(benchmark::State& state) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "rtp", nullptr) < 0) {
    state.SkipWithError("no rtp muxer");
    return;
  }
  sinkCounter sink;
  constexpr int kPacketSize = 1412;
  auto* buf = static_cast<unsigned char*>(av_malloc(kPacketSize));
  oc->pb = avio_alloc_context(buf, kPacketSize, 1, &sink, nullptr, countPacket, nullptr);
  oc->pb->max_packet_size = kPacketSize;
  oc->packet_size = kPacketSize;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 640;
  st->codecpar->height = 480;
  st->time_base = AVRational{1, 90000};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "payload_type", "96", 0);
  if (avformat_write_header(oc, &opts) < 0) {
    state.SkipWithError("rtp muxer header failed");
    av_dict_free(&opts);
    return;
  }
  av_dict_free(&opts);

  // Each unit with its start code, prepared once.
  std::vector<std::vector<std::uint8_t>> annexB;
  for (ByteView u : units()) {
    std::vector<std::uint8_t> b{0, 0, 0, 1};
    b.insert(b.end(), u.begin(), u.end());
    annexB.push_back(std::move(b));
  }
  AVPacket* pkt = av_packet_alloc();
  std::int64_t pts = 0;
  std::uint64_t passes = 0;
  sink = {};
  for (auto _ : state) {
    for (auto& b : annexB) {
      pkt->data = b.data();
      pkt->size = static_cast<int>(b.size());
      pkt->pts = pkt->dts = pts;
      pkt->stream_index = 0;
      av_write_frame(oc, pkt);
      pts += 3000;
    }
    ++passes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(passes * units().size()));
  state.counters["packets_per_pass"] =
      static_cast<double>(sink.packets) / static_cast<double>(passes ? passes : 1);
  av_packet_free(&pkt);
  av_write_trailer(oc);
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
}
BENCHMARK(BM_FFmpegRTPMuxer);
#endif

}  // namespace
