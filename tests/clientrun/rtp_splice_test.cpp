// One continuous stream per ground-station port: camera sessions fed to StreamSplice one after
// the other come out as one SSRC with numbers and timestamps that follow on.

#include "clientrun/rtp_splice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/rtp_packet.h"

namespace quibo::clientrun {
namespace {

using namespace std::chrono_literals;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;

struct SplicePkt {
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint32_t ts;
  std::chrono::milliseconds at;  // arrival, from the start
};

// The payload pattern is derived from the sequence number, which makes a mixed-up payload visible
// in the comparison.
Bytes SpliceRTP(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts) {
  RTPSpec s;
  s.ssrc = ssrc;
  s.seq = seq;
  s.timestamp = ts;
  s.payload = PatternPayload(40, seq);
  return BuildRTP(s);
}

struct SpliceOut {
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint32_t ts;
  bool operator==(const SpliceOut&) const = default;
};

// Lets a failed comparison print as SSRC in hex, number and timestamp. The switch back to decimal
// is needed because std::hex stays in force on the stream.
std::ostream& operator<<(std::ostream& o, const SpliceOut& p) {
  return o << std::hex << p.ssrc << std::dec << "/" << p.seq << "/" << p.ts;
}

// Both lists run in parallel, one expected result for each packet fed in.
struct SpliceCase {
  std::string name;
  std::vector<SplicePkt> in;
  std::vector<std::optional<SpliceOut>> want;  // nothing: dropped
};

constexpr std::uint32_t A = 0xAAAA0001, B = 0xBBBB0002, C = 0xCCCC0003;

// A new session's first packet gets the last number plus one and the last timestamp plus 90 ticks
// per millisecond of arrival gap, with 3000 as the minimum: 2000 ms gives 180000, while 1 ms would
// give 90 and becomes 3000. Later packets keep that offset. In the straggler case the last packet
// of A comes 1000 - 233 = 767 ms after the last one sent on, hence 69030. A loss from 12 to 15
// stays in the session, but a jump from 11 to 30000 starts a new one.
const SpliceCase kSpliceCases[] = {
    {"first session passes unchanged, reordering and loss kept",
     {{A, 10, 100, 0ms}, {A, 12, 6100, 33ms}, {A, 11, 3100, 34ms}, {A, 15, 9100, 66ms}},
     {SpliceOut{A, 10, 100}, SpliceOut{A, 12, 6100}, SpliceOut{A, 11, 3100}, SpliceOut{A, 15, 9100}}},
    {"a new SSRC follows on: number + 1, timestamp + the arrival gap at 90 kHz",
     {{A, 10, 100, 0ms}, {A, 11, 3100, 33ms}, {B, 5000, 77, 2033ms}, {B, 5001, 3077, 2066ms}},
     {SpliceOut{A, 10, 100}, SpliceOut{A, 11, 3100}, SpliceOut{A, 12, 3100 + 180000},
      SpliceOut{A, 13, 3100 + 183000}}},
    {"a gap shorter than a frame still steps a frame",
     {{A, 10, 100, 0ms}, {B, 7, 5, 1ms}},
     {SpliceOut{A, 10, 100}, SpliceOut{A, 11, 3100}}},
    {"numbers and timestamps wrap",
     {{A, 65535, 0xFFFFF000u, 0ms}, {B, 300, 10, 100ms}, {B, 301, 3010, 133ms}},
     {SpliceOut{A, 65535, 0xFFFFF000u}, SpliceOut{A, 0, 0xFFFFF000u + 9000},
      SpliceOut{A, 1, 0xFFFFF000u + 12000}}},
    {"stragglers of the replaced session are dropped, later it is a session again",
     {{A, 10, 100, 0ms}, {B, 500, 1, 100ms}, {A, 11, 3100, 200ms}, {B, 501, 3001, 233ms},
      {A, 12, 6100, 1000ms}},
     {SpliceOut{A, 10, 100}, SpliceOut{A, 11, 9100}, std::nullopt, SpliceOut{A, 12, 12100},
      SpliceOut{A, 13, 12100 + 69030}}},
    {"three sessions keep the first SSRC",
     {{A, 1, 1, 0ms}, {B, 9, 9, 100ms}, {C, 40000, 4, 200ms}},
     {SpliceOut{A, 1, 1}, SpliceOut{A, 2, 9001}, SpliceOut{A, 3, 18001}}},
    {"the same SSRC restarting its numbers is a new session too",
     {{A, 10, 100, 0ms}, {A, 11, 3100, 33ms}, {A, 30000, 5, 1033ms}, {A, 30001, 3005, 1066ms}},
     {SpliceOut{A, 10, 100}, SpliceOut{A, 11, 3100}, SpliceOut{A, 12, 3100 + 90000},
      SpliceOut{A, 13, 3100 + 93000}}},
};

class SpliceTableCases : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceTableCases, GroundStationSeesOneStream) {
  const SpliceCase& c = GetParam();
  // One splice serves the whole row, since each result depends on the packets before it.
  StreamSplice splice;
  const Clock::Steady t0{std::chrono::seconds(100)};
  ASSERT_EQ(c.in.size(), c.want.size());
  for (std::size_t i = 0; i < c.in.size(); ++i) {
    const SplicePkt& p = c.in[i];
    const Bytes pkt = SpliceRTP(p.ssrc, p.seq, p.ts);
    const auto out = splice.Apply(pkt, t0 + p.at);
    if (!c.want[i]) {
      EXPECT_FALSE(out.has_value()) << "packet " << i;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << "packet " << i;
    ASSERT_EQ(out->size(), pkt.size());
    // Number, timestamp and SSRC sit at offsets 2, 4 and 8 of the RTP header. These are the fields
    // the splice may rewrite; the checks below hold the first two bytes and everything from offset
    // 12 to the input.
    const SpliceOut got{GetU32(out->data() + 8), GetU16(out->data() + 2), GetU32(out->data() + 4)};
    EXPECT_EQ(got, *c.want[i]) << "packet " << i;
    EXPECT_TRUE(std::equal(pkt.begin() + 12, pkt.end(), out->begin() + 12)) << "payload " << i;
    EXPECT_EQ((*out)[0], pkt[0]);
    EXPECT_EQ((*out)[1], pkt[1]);
  }
}

// The index serves as the name because the rows' own names contain spaces and punctuation, which
// GoogleTest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Splice, SpliceTableCases, ::testing::ValuesIn(kSpliceCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Compound RTCP: sender report, then a source description with one chunk.
Bytes SpliceCompound(std::uint32_t ssrc, std::uint32_t rtpTime) {
  // Everything except the SSRC and the RTP time is fixed, so a rewritten report can be compared
  // with one built directly from the expected two values.
  Bytes b = testsupport::BuildRTCPSenderReport(ssrc, 0x0102030405060708ull, rtpTime, 9, 900);
  const Bytes sdes = {0x81, 202, 0x00, 0x03,  // one chunk, 3 words after the header
                      static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                      static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc),
                      1, 3, 'c', 'a', 'm', 0, 0, 0};
  b.insert(b.end(), sdes.begin(), sdes.end());
  return b;
}

TEST(SpliceRTCP, ReportsOfTheCurrentSessionSpeakForTheStream) {
  StreamSplice splice;
  const Clock::Steady t0{std::chrono::seconds(100)};
  // Before any RTP a report passes as it came.
  const Bytes early = SpliceCompound(A, 5);
  ASSERT_TRUE(splice.Apply(early, t0).has_value());
  EXPECT_EQ(Bytes(splice.Apply(early, t0)->begin(), splice.Apply(early, t0)->end()), early);

  ASSERT_TRUE(splice.Apply(SpliceRTP(A, 10, 100), t0));
  const Bytes same = SpliceCompound(A, 50);
  EXPECT_EQ(Bytes(splice.Apply(same, t0)->begin(), splice.Apply(same, t0)->end()), same);

  ASSERT_TRUE(splice.Apply(SpliceRTP(B, 700, 1000), t0 + 1s));  // ts offset 100 + 90000 - 1000
  const auto sr = splice.Apply(SpliceCompound(B, 1500), t0 + 1s);
  ASSERT_TRUE(sr.has_value());
  // The offset of session B is 100 + 90000 - 1000 = 89100, so its report time 1500 becomes 90600.
  // The SSRC must change in both the sender report and the source description.
  EXPECT_EQ(Bytes(sr->begin(), sr->end()), SpliceCompound(A, 1500 + 100 + 90000 - 1000));
  EXPECT_FALSE(splice.Apply(SpliceCompound(A, 60), t0 + 1s).has_value()) << "earlier session";
  // This BYE names the current session, yet it must not get through: the outgoing stream goes on
  // under the same SSRC when the next session starts.
  const Bytes bye = {0x81, 203, 0x00, 0x01, 0xBB, 0xBB, 0x00, 0x02};
  EXPECT_FALSE(splice.Apply(bye, t0 + 1s).has_value()) << "BYE";
  // A report that came on the RTCP port, for this port's stream.
  const auto other = splice.ApplyRTCP(testsupport::BuildRTCPReceiverReport(B));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(Bytes(other->begin(), other->end()), testsupport::BuildRTCPReceiverReport(A));
  // The two dropped are the report of the earlier session and the BYE. Reports that pass,
  // rewritten or not, are not counted.
  EXPECT_EQ(splice.Status().Dropped, 2u);
  EXPECT_EQ(splice.Status().Sessions, 2u);
}

TEST(SpliceRTCP, NonRTPPassesUnchanged) {
  StreamSplice splice;
  // The top two bits of 0x40 give version 1, whereas RTP and RTCP carry version 2.
  const Bytes junk = {0x40, 0x01, 0x02};
  const auto out = splice.Apply(junk, Clock::Steady{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->begin(), out->end()), junk);
}

// For() creates the entry on first use and returns the same one afterwards, while Find() creates
// nothing. Exempting a port also takes effect when it already has an entry: both lookups then
// return null.
TEST(SpliceTableTest, OnePerPortAndGroundStationPortsAreLeftAlone) {
  auto table = NewSpliceTable();
  auto a = table->For(5600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(table->For(5600), a);
  EXPECT_NE(table->For(5602), a);
  EXPECT_EQ(table->Find(5604), nullptr);
  table->Exempt(5600);
  EXPECT_EQ(table->For(5600), nullptr);
  EXPECT_EQ(table->Find(5600), nullptr);
  EXPECT_TRUE(table->Exempted(5600));
}

// The method and the parameter name match in any letter case, and a SETUP that follows another
// request in the same chunk is found too. A port above 65535 voids the whole range, so 99999-5
// does not yield 5 either.
TEST(SetupClientPortsTest, PortsOfSetupRequestsOnly) {
  struct Case {
    std::string chunk;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"SETUP rtsp://h/s/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5600-5601\r\n\r\n",
       {5600, 5601}},
      {"OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\nsetup rtsp://h/s RTSP/1.0\r\nTransport: RTP/AVP;Client_Port=7000\r\n\r\n",
       {7000}},
      {"PLAY rtsp://h/s RTSP/1.0\r\nX: client_port=5600-5601\r\n\r\n", {}},
      {"SETUP rtsp://h/s RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", {}},
      {"SETUP rtsp://h/s RTSP/1.0\r\nTransport: RTP/AVP;client_port=99999-5\r\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SetupClientPorts(AsBytes(c.chunk)), c.want) << c.chunk;
}

}  // namespace
}  // namespace quibo::clientrun
