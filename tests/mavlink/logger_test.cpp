/*
 * Feeds raw MAVLink datagrams to Log and compares the text lines a capture sink collects. The
 * level given to NewLogger decides which messages produce a line, and at the gimbal level the
 * logger also remembers the last zoom between datagrams. Most tests go through Logged, which
 * starts with a fresh logger, so that memory lasts for one list of datagrams only. The remaining
 * tests cover level parsing, the float to integer zoom conversion, and frames that are shortened
 * or malformed.
 */
#include "mavlink/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clilog/clilog.h"
#include "support/mavlink_peer.h"

namespace quibo::mavlink {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::GimbalFrame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs all datagrams through one logger in order, so gimbal state carries from one to the next but
// not into another call. An unknown level gives a null logger and therefore an empty result.
std::vector<std::string> Logged(const char* level, const std::vector<Bytes>& datagrams,
                                std::string_view dir = DirDroneToGCS) {
  auto logger = NewLogger(level);
  clilog::CaptureSink sink;
  for (const auto& d : datagrams) Log(logger.get(), d, dir);
  return sink.Messages();
}

// The line prints pitch before roll, while GimbalFrame takes roll first. The fixed rates must stay
// equal to those in Zooms.
std::string GimbalLine(const char* zoom, std::string_view dir = DirDroneToGCS) {
  // GimbalFrame's default rates in these tests: roll 1.5, pitch -2.25.
  return "[MAV] " + std::string(dir) + " GIMBAL zoom=" + zoom + " pitch=-2.25 roll=1.50";
}

// Builds version 2 gimbal frames that differ only in zoom, so any difference in the logged lines
// comes from the zoom.
std::vector<Bytes> Zooms(std::initializer_list<float> zooms) {
  std::vector<Bytes> out;
  for (float z : zooms) out.push_back(GimbalFrame(2, 1.5f, -2.25f, z));
  return out;
}

// The whole word has to match, ignoring case: a prefix, a plural or a leading space all count as
// no level.
TEST(NewLogger, LevelWordInAnyCase) {
  const struct {
    const char* word;
    LogLevel want;
  } cases[] = {
      {"gimbal", LogGimbal}, {"GIMBAL", LogGimbal},     {"GiMbAl", LogGimbal},
      {"commands", LogCommands}, {"Commands", LogCommands}, {"all", LogAll},
      {"ALL", LogAll},
      {"none", LogNone}, {"", LogNone}, {"gimbals", LogNone}, {" all", LogNone},
      {"al", LogNone}, {"command", LogNone}, {"NONE", LogNone},
  };
  for (const auto& c : cases) {
    auto logger = NewLogger(c.word);
    // LogNone is expressed as a null logger, so there is no object whose Level could be asked.
    if (c.want == LogNone) {
      EXPECT_EQ(logger, nullptr) << '"' << c.word << '"';
    } else {
      ASSERT_NE(logger, nullptr) << '"' << c.word << '"';
      EXPECT_EQ(logger->Level(), c.want) << '"' << c.word << '"';
    }
  }
}

TEST(Logger, AbsentLoggerDoesNothing) {
  clilog::CaptureSink sink;
  Log(nullptr, GimbalFrame(2, 1.5f, -2.25f, 1), DirDroneToGCS);
  EXPECT_THAT(sink.Messages(), IsEmpty());
}

TEST(Logger, GimbalLevelAlwaysLogsTheFirstMessage) {
  // Whatever its zoom: -1 truncates to the value a "last seen" of -1 would have hidden.
  EXPECT_EQ(Logged("gimbal", Zooms({-1, -1})).size(), 1u);
  // -1.5 truncates to -1, and the following 0 is a change, which gives two lines.
  EXPECT_EQ(Logged("gimbal", Zooms({-1.5f, 0})).size(), 2u);
}

// The comparison is with the previous zoom, not with every zoom seen: in 1, 1, 2, 2, 1 the last 1
// is logged again because a 2 came before it. The other two levels log repeats as well.
TEST(Logger, GimbalLevelLogsOnlyZoomChanges) {
  const auto frames = Zooms({1, 1, 2, 2, 1});
  EXPECT_THAT(Logged("gimbal", frames),
              ElementsAre(GimbalLine("IN"), GimbalLine("OUT"), GimbalLine("IN")));
  for (const char* level : {"commands", "all"}) {
    EXPECT_THAT(Logged(level, frames),
                ElementsAre(GimbalLine("IN"), GimbalLine("IN"), GimbalLine("OUT"),
                            GimbalLine("OUT"), GimbalLine("IN")))
        << level;
  }
}

// Truncation makes STOP cover everything between -1 and 1, both ends excluded: -0.5 and 0.99 both
// become 0. From 4 upwards and from -1 downwards there is no name.
TEST(Logger, ZoomNamesTruncateTowardsZero) {
  const struct {
    float zoom;
    const char* name;
  } cases[] = {
      {0, "STOP"}, {-0.5f, "STOP"}, {0.99f, "STOP"}, {1, "IN"},   {1.9f, "IN"},
      {2, "OUT"},  {2.99f, "OUT"},  {3, "HOLD"},     {3.5f, "HOLD"}, {4, "?"},
      {-1, "?"},   {-1.5f, "?"},    {1e9f, "?"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Logged("all", Zooms({c.zoom})), ElementsAre(GimbalLine(c.name))) << c.zoom;
  }
}

TEST(Logger, ZoomWithoutAnIntegerValueIsNamedQuestionMark) {
  // Converting these to an integer is undefined; they all map to one sentinel.
  for (float z : {kNaN, -kNaN, kInf, -kInf, 2147483648.0f, -2147483904.0f, 3e9f, -1e30f}) {
    // 2147483648 is 2^31, one more than a 32-bit integer holds, and -2147483904 is the next float
    // below -2^31.
    EXPECT_EQ(ZoomValue(z), ZoomInvalid) << z;
    EXPECT_THAT(Logged("all", Zooms({z})), ElementsAre(GimbalLine("?"))) << z;
  }
  // The largest floats inside the 32-bit range still truncate.
  EXPECT_EQ(ZoomValue(2147483520.0f), 2147483520);
  EXPECT_EQ(ZoomValue(-2147483520.0f), -2147483520);
  // The range is not symmetric: -2^31 is a valid 32-bit value and exact as a float, while +2^31 is
  // rejected above.
  EXPECT_EQ(ZoomValue(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ZoomValue(-0.9f), 0);
}

// State is compared after conversion. NaN never equals itself, so comparing the raw floats would
// log the second NaN as a change; here the five invalid values in a row give a single line.
TEST(Logger, GimbalLevelTreatsEveryInvalidZoomAsOneState) {
  EXPECT_THAT(Logged("gimbal", Zooms({1, kNaN, kNaN, kInf, 5e9f, -kInf, 1})),
              ElementsAre(GimbalLine("IN"), GimbalLine("?"), GimbalLine("IN")));
  // A NaN as the very first message is logged too.
  EXPECT_THAT(Logged("gimbal", Zooms({kNaN, 0})),
              ElementsAre(GimbalLine("?"), GimbalLine("STOP")));
}

// Rates have no sentinel as the zoom does; infinity is printed with its sign.
TEST(Logger, NonFiniteRatesArePrinted) {
  EXPECT_THAT(Logged("all", {GimbalFrame(2, kNaN, kInf, 2)}),
              ElementsAre("[MAV] KERV7->ODAN2 GIMBAL zoom=OUT pitch=+Inf roll=NaN"));
}

TEST(Logger, ShortVersion2GimbalPayloadIsZeroExtended) {
  // A zoom STOP is the last field: a MAVLink 2 sender drops its four zero bytes.
  const Bytes stop = GimbalFrame(2, 1.5f, -2.25f, 0, /*dropZeros=*/true);
  // Confirms that the helper really trimmed the frame: 16 payload bytes less the 4 of the zoom
  // leave 12.
  ASSERT_EQ(stop[1], 12);
  const std::vector<Bytes> frames = {GimbalFrame(2, 1.5f, -2.25f, 1), stop,
                                     GimbalFrame(2, 1.5f, -2.25f, 1)};
  EXPECT_THAT(Logged("gimbal", frames),
              ElementsAre(GimbalLine("IN"), GimbalLine("STOP"), GimbalLine("IN")));

  // Trims further: zero pitch and zoom, then all fields zero, then a handwritten frame with no
  // payload at all. Each missing field must read as 0, which for the zoom means STOP.
  const struct {
    Bytes frame;
    const char* line;
  } shorter[] = {
      {GimbalFrame(2, 1.5f, 0, 0, true), "[MAV] KERV7->ODAN2 GIMBAL zoom=STOP pitch=0.00 roll=1.50"},
      {GimbalFrame(2, 0, 0, 0, true), "[MAV] KERV7->ODAN2 GIMBAL zoom=STOP pitch=0.00 roll=0.00"},
      {Bytes{0xFD, 0, 0, 0, 1, 255, 0, 203, 0, 0, 0, 0},  // empty payload
       "[MAV] KERV7->ODAN2 GIMBAL zoom=STOP pitch=0.00 roll=0.00"},
  };
  for (const auto& c : shorter) {
    EXPECT_LT(c.frame[1], 16);
    EXPECT_THAT(Logged("all", {c.frame}), ElementsAre(c.line));
  }
}

// Version 1 has no trimming of trailing zeros, so 12 bytes where 16 are due mean an incomplete
// message, not a zero zoom.
TEST(Logger, ShortVersion1GimbalPayloadIsNotLogged) {
  Bytes v1 = GimbalFrame(1, 1.5f, -2.25f, 2);
  ASSERT_EQ(v1[1], 16);
  EXPECT_THAT(Logged("all", {v1}), ElementsAre(GimbalLine("OUT")));
  // Six header bytes with the length set to 12; the copy from 6 to 18 takes the first 12 payload
  // bytes, and two zeros fill the checksum places.
  Bytes cut = {0xFE, 12, 0, 255, 0, 203};
  cut.insert(cut.end(), v1.begin() + 6, v1.begin() + 18);
  cut.push_back(0);
  cut.push_back(0);
  for (const char* level : {"gimbal", "all"}) EXPECT_THAT(Logged(level, {cut}), IsEmpty());
  // ...and leaves the gimbal state alone: the next OUT is still a change.
  EXPECT_THAT(Logged("gimbal", {cut, v1}), ElementsAre(GimbalLine("OUT")));
}

TEST(Logger, LinesForNodeMavlinkFramesByLevel) {
  std::string err;
  const auto frames = testsupport::LoadMavlinkFixtures(&err);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(frames.empty()) << err;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    for (std::string_view dir : {DirDroneToGCS, DirGCSToDrone}) {
      const std::string head = "[MAV] " + std::string(dir) + " ";
      const std::string len = " len=" + std::to_string(f.len);
      std::string line;
      // Stays true for HEARTBEAT, CMD_LONG and CMD_ACK; the cases for ATTITUDE and GPS clear it
      // because those show up at the all level only.
      bool atCommands = true;
      switch (f.msgid) {
        case 0:
          line = head + "HEARTBEAT sys=" + std::to_string(f.sysid) +
                 " comp=" + std::to_string(f.compid);
          break;
        case 30: line = head + "ATTITUDE" + len; atCommands = false; break;
        case 33: line = head + "GPS" + len; atCommands = false; break;
        case 76: line = head + "CMD_LONG" + len; break;
        case 77: line = head + "CMD_ACK" + len; break;
        // A fixture with a new message id ends the test here until it gets its own case and
        // expected line.
        default: FAIL() << "unexpected fixture message " << f.msgid;
      }
      const std::vector<std::string> one = {line};
      const std::vector<std::string> none;
      EXPECT_THAT(Logged("all", {f.bytes}, dir), ElementsAreArray(one));
      EXPECT_THAT(Logged("commands", {f.bytes}, dir), ElementsAreArray(atCommands ? one : none));
      EXPECT_THAT(Logged("gimbal", {f.bytes}, dir), IsEmpty());
    }
  }
}

TEST(Logger, OtherMessagesOnlyAtAll) {
  // Version 2 ids take three bytes, low byte first: 56 34 12 is 0x123456, or 1193046. The version
  // 1 frame below has a single id byte, 24, at index 5.
  const Bytes v2 = {0xFD, 3, 0, 0, 0, 1, 1, 0x56, 0x34, 0x12, 1, 2, 3, 0, 0};
  const Bytes v1 = {0xFE, 1, 0, 1, 1, 24, 9, 0, 0};
  EXPECT_THAT(Logged("all", {v2, v1}, DirGCSToDrone),
              ElementsAre("[MAV] ODAN2->KERV7 MSG_1193046 len=3", "[MAV] ODAN2->KERV7 MSG_24 len=1"));
  EXPECT_THAT(Logged("commands", {v2, v1}), IsEmpty());
  EXPECT_THAT(Logged("gimbal", {v2, v1}), IsEmpty());
}

TEST(Logger, DatagramsThatDoNotParseAreSkipped) {
  // In order: nothing at all, a version 2 header that ends after 8 of its 10 bytes, an unknown
  // magic byte, and a version 1 frame that announces 16 payload bytes but has only 4 bytes after
  // its header.
  const std::vector<Bytes> bad = {
      {}, {0xFD, 9, 0, 0, 0, 0, 0, 0}, {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xFE, 16, 0, 255, 0, 203, 0, 0, 0, 0},  // gimbal frame cut short
  };
  EXPECT_THAT(Logged("all", bad), IsEmpty());
}

}  // namespace
}  // namespace quibo::mavlink
