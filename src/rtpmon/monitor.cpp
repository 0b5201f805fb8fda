/*
 * Counts received, lost and late RTP packets per SSRC from their sequence numbers. Track and Fill
 * share track, which reports a forward jump as a GapEvent and enters the missing numbers in
 * pendingLost; declared queues them with their times so that prune can expire them in order.
 * WithdrawGap takes such declarations back and Redeclare adds new ones. Changes to the streams are
 * made under an exclusive lock on mu, and the methods that only walk them take a shared one.
 */
#include <algorithm>
#include <mutex>

#include "clilog/clilog.h"
#include "rtpmon/rtpmon.h"

namespace quibo::rtpmon {

namespace {

// RTCP packet types 192-223 share the second byte's position with marker and payload type.
bool isRTCP(ByteView p) { return p[1] >= 192 && p[1] <= 223; }

}  // namespace

Monitor::Monitor(std::string name_, Options opts, const Clock& clock_)
    : name(std::move(name_)),
      trackingWindow(opts.TrackingWindow > std::chrono::nanoseconds::zero()
                         ? opts.TrackingWindow
                         : std::chrono::nanoseconds(DefaultTrackingWindow)),
      clock(clock_),
      epoch(clock_.Now()) {}

Monitor::~Monitor() = default;

std::unique_ptr<Monitor> New(std::string name, const Clock& clock) {
  return std::make_unique<Monitor>(std::move(name), Options{}, clock);
}

std::unique_ptr<Monitor> NewWithOptions(std::string name, Options opts, const Clock& clock) {
  return std::make_unique<Monitor>(std::move(name), opts, clock);
}

std::int64_t Monitor::since(Clock::Steady t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch).count() + 1;
}

// The caller holds mu. The old stream is erased before the new one is inserted, which keeps the
// map within MaxStreams; its counts vanish with it, while gapsDetected is kept.
void Monitor::admit(std::uint32_t ssrc, std::uint16_t seq) {
  if (streams.size() >= MaxStreams) {
    auto victim = std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    const std::uint32_t gone = victim->first;
    streams.erase(victim);
    if (streamsDropped.Tick()) {
      clilog::Logf("[RTP] %s: more than %d streams, dropped the least recently seen SSRC=%08x (%d dropped)",
                   name, MaxStreams, gone, streamsDropped.Count());
    }
  }
  stream& s = streams[ssrc];
  s.stats = StreamStats{ssrc, seq, true, 1, 0, 0};
  s.lastSeen = tick;
}

std::optional<GapEvent> Monitor::Track(ByteView packet) { return track(packet, true); }

std::optional<GapEvent> Monitor::Fill(ByteView packet) { return track(packet, false); }

std::optional<GapEvent> Monitor::track(ByteView packet, bool media) {
  // The length test comes first because the others read the first two bytes.
  if (packet.size() < MinHeaderSize || (packet[0] >> 6) != 2 || isRTCP(packet)) return std::nullopt;
  const std::uint16_t seq = GetU16(packet.data() + 2);
  const std::uint32_t ssrc = GetU32(packet.data() + 8);

  std::unique_lock lock(mu);
  ++tick;
  auto it = streams.find(ssrc);
  if (it == streams.end()) {
    // Fill never opens a stream: its packet for an unknown SSRC is ignored.
    if (media) admit(ssrc, seq);
    return std::nullopt;
  }
  stream& s = it->second;
  StreamStats& st = s.stats;
  // The shortest signed distance on the 16-bit circle: from 65534 to 1 the difference of -65533
  // becomes 3, so 65535 and 0 are missing.
  int d = int{seq} - int{st.LastSeq};
  if (d < -32768) d += 65536;
  if (d > 32768) d -= 65536;
  // Leaves before anything in the stream changes, so a packet given to Fill cannot restart its
  // counts.
  if (!media && d >= gapResetThreshold) return std::nullopt;
  s.lastSeen = tick;
  if (media) ++st.TotalPackets;
  const std::int64_t now = since(clock.Now());
  const std::int64_t window = trackingWindow.count();

  // A number declared missing has come after all. Within the window it moves from lost to late;
  // after that the loss stands. Erasing the entry keeps a repeat from being counted again.
  if (auto p = s.pendingLost.find(seq); p != s.pendingLost.end()) {
    if (now - p->second <= window) {
      --st.LostPackets;
      ++st.LateArrivals;
    }
    s.pendingLost.erase(p);
  }

  std::optional<GapEvent> ev;
  // A jump this large is taken for a new start of the stream, not for loss: the counts begin again
  // with this packet and no gap is reported.
  if (d >= gapResetThreshold) {
    st.LastSeq = seq;
    st.TotalPackets = 1;
    st.LostPackets = 0;
    st.LateArrivals = 0;
    s.pendingLost.clear();
    s.declared.clear();
    return std::nullopt;
  }
  if (d >= 2) {
    const std::uint16_t expected = static_cast<std::uint16_t>(st.LastSeq + 1);
    st.LastSeq = seq;
    st.LostPackets += static_cast<std::uint64_t>(d - 1);
    ++gapsDetected;
    for (int i = 0; i < d - 1; ++i) {
      const auto missing = static_cast<std::uint16_t>(expected + i);
      if (s.pendingLost.try_emplace(missing, now).second) s.declared.emplace_back(missing, now);
    }
    ev = GapEvent{ssrc, expected, seq, d - 1};
  } else if (d == 1) {
    st.LastSeq = seq;
  }
  prune(s, now - window);
  return ev;
}

void Monitor::WithdrawGap(const GapEvent& gap) {
  std::unique_lock lock(mu);
  auto it = streams.find(gap.SSRC);
  if (it == streams.end() || gap.Lost <= 0) return;
  stream& s = it->second;
  for (int i = 0; i < gap.Lost; ++i) {
    const auto seq = static_cast<std::uint16_t>(gap.Expected + i);
    // Only numbers still pending are taken back; those that have arrived or expired leave the
    // counts as they are. The entries in declared stay until prune discards them.
    if (s.pendingLost.erase(seq) > 0 && s.stats.LostPackets > 0) --s.stats.LostPackets;
  }
  if (gapsDetected > 0) --gapsDetected;
}

void Monitor::Redeclare(std::uint32_t ssrc, const std::vector<std::uint16_t>& seqs) {
  std::unique_lock lock(mu);
  auto it = streams.find(ssrc);
  if (it == streams.end() || seqs.empty()) return;
  stream& s = it->second;
  const std::int64_t now = since(clock.Now());
  std::optional<std::uint16_t> previous;  // the last number declared here
  for (std::uint16_t seq : seqs) {
    const int behind = static_cast<std::uint16_t>(s.stats.LastSeq - seq);
    if (behind < 1 || behind >= gapResetThreshold || s.pendingLost.count(seq) > 0) continue;
    s.pendingLost.emplace(seq, now);
    s.declared.emplace_back(seq, now);
    ++s.stats.LostPackets;
    // One gap is counted per run of consecutive numbers: 5, 6 and 9, when all are accepted, make
    // two.
    if (!previous || static_cast<std::uint16_t>(*previous + 1) != seq) ++gapsDetected;
    previous = seq;
  }
  prune(s, now - trackingWindow.count());
}

// Forgets the declarations made before cutoff, and the oldest ones beyond MaxPendingLost.
void Monitor::prune(stream& s, std::int64_t cutoff) const {
  while (!s.declared.empty() &&
         (s.declared.front().second < cutoff || s.pendingLost.size() > MaxPendingLost)) {
    const auto [seq, when] = s.declared.front();
    s.declared.pop_front();
    // An arrived number may have been declared again since, with a newer time; comparing times
    // keeps this old entry from removing that one. LostPackets is left alone, so an expired loss
    // becomes final.
    if (auto p = s.pendingLost.find(seq); p != s.pendingLost.end() && p->second == when) {
      s.pendingLost.erase(p);
    }
  }
}

std::uint64_t Monitor::GapsDetected() const {
  std::shared_lock lock(mu);
  return gapsDetected;
}

std::uint64_t Monitor::TotalPackets() const {
  std::shared_lock lock(mu);
  std::uint64_t n = 0;
  // Sums the streams now held, so the result can fall when one is dropped or restarts.
  for (const auto& [ssrc, s] : streams) n += s.stats.TotalPackets;
  return n;
}

std::uint64_t Monitor::LateArrivals() const {
  std::shared_lock lock(mu);
  std::uint64_t n = 0;
  for (const auto& [ssrc, s] : streams) n += s.stats.LateArrivals;
  return n;
}

std::map<std::uint32_t, StreamStats> Monitor::GetStats() const {
  std::shared_lock lock(mu);
  std::map<std::uint32_t, StreamStats> out;
  for (const auto& [ssrc, s] : streams) out.emplace(ssrc, s.stats);
  return out;
}

std::uint64_t Monitor::StreamsDropped() const { return streamsDropped.Count(); }

void Monitor::LogStats() const {
  std::shared_lock lock(mu);
  for (const auto& [ssrc, s] : streams) {
    const StreamStats& st = s.stats;
    if (st.TotalPackets == 0) continue;
    // TotalPackets counts arrivals only, so the losses are added to the base: 95 received and 5
    // lost give 5.00%.
    const double rate = static_cast<double>(st.LostPackets) /
                        (static_cast<double>(st.TotalPackets) + static_cast<double>(st.LostPackets)) *
                        100;
    clilog::Logf("[RTP] %s SSRC=%08x: total=%d lost=%d late=%d (%.2f%%)", name, ssrc,
                 st.TotalPackets, st.LostPackets, st.LateArrivals, rate);
  }
}

}  // namespace quibo::rtpmon
