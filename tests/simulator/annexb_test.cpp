// The Annex B splitter and the embedded test pattern.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <map>

#include "simulator/annexb.h"
#include "sim_test_util.h"
#include "support/tools.h"

namespace quibo::simulator {
namespace {

using testing::FromHex;
using testing::Hex;

// Feeds splitAnnexBNALs small hex streams, then the embedded H.264 pattern, and at last hands that
// pattern to ffprobe. The table pins how units are cut; the second test counts units and types
// with the same splitter and nalType, so it rests on the first. The ffprobe test uses neither and
// judges the raw bytes through a file on disk.
TEST(SplitAnnexB, Table) {
  // In the fifth row four zeros stand before 01 41bb: two belong to the three-byte start code, one
  // goes as the extra zero of the long form, and the last stays in the unit, giving 65aa00.
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"four- then three-byte start codes", "0000000167aa00000168bb", {"67aa", "68bb"}},
      {"no start code", "6742aa68ce", {}},
      {"start code alone", "000001", {}},
      {"bytes before the first start code dropped", "ffee00000165aa", {"65aa"}},
      {"only one trailing zero lost", "00000165aa000000000141bb", {"65aa00", "41bb"}},
      {"empty unit between start codes", "00000100000167", {"67"}},
      {"unit runs to the end", "0000016588", {"6588"}},
      {"trailing zero at the very end stays", "000001650000", {"650000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer needs a name that lives through the loop, because the units point into it.
    const Bytes in = FromHex(c.in);
    std::vector<std::string> got;
    for (ByteView u : splitAnnexBNALs(in)) {
      EXPECT_GE(u.data(), in.data());  // views into the input
      got.push_back(Hex(u));
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(nalType(Bytes{}), 0);
  EXPECT_EQ(nalType(Bytes{0x65}), 5);
  // The type is the low five bits: 0xE7 is 1110 0111, which leaves 00111, or 7. The upper three
  // bits do not count.
  EXPECT_EQ(nalType(Bytes{0xE7}), 7);
}

TEST(TestPattern, SplitsIntoFiveGroupsOfThirty) {
  const auto units = splitAnnexBNALs(testPatternH264());
  // Five groups of SPS, PPS, IDR and 29 slices make 160, and the single SEI makes 161. The
  // assertion also guards the iterator arithmetic below, which reaches index 36.
  ASSERT_EQ(units.size(), 161u);
  std::map<int, int> byType;
  std::size_t largest = 0;
  for (ByteView u : units) {
    ++byType[nalType(u)];
    largest = std::max(largest, u.size());
  }
  EXPECT_EQ(byType, (std::map<int, int>{{1, 145}, {5, 5}, {6, 1}, {7, 5}, {8, 5}}));
  // Each group: SPS, PPS, (the SEI in the first), IDR, 29 slices.
  std::vector<int> types;
  for (ByteView u : units) types.push_back(nalType(u));
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 5), (std::vector<int>{7, 8, 6, 5, 1}));
  // The SEI makes the first group 33 units long (0 to 32), so the second begins at index 33, with
  // the IDR straight after the PPS.
  EXPECT_EQ(std::vector<int>(types.begin() + 33, types.begin() + 36), (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(testPatternH264().size(), 660'474u);
  EXPECT_EQ(largest, 13'597u);
}

TEST(TestPattern, FFprobeReadsWhatTheCameraPromises) {
  QUIBO_REQUIRE_TOOL("ffprobe");
  QTemporaryDir dir;
  const QString path = dir.filePath("pattern.h264");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  const ByteView p = testPatternH264();
  f.write(reinterpret_cast<const char*>(p.data()), static_cast<qint64>(p.size()));
  // Closing flushes QFile's buffer; ffprobe could otherwise read a truncated stream.
  f.close();
  const auto r = testsupport::RunTool(
      "ffprobe", {"-v", "error", "-count_frames", "-show_streams", "-of", "json", path});
  ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
  const QJsonObject s = QJsonDocument::fromJson(r.out).object()["streams"].toArray()[0].toObject();
  EXPECT_EQ(s["codec_name"].toString(), "h264");
  EXPECT_EQ(s["profile"].toString(), "Constrained Baseline");
  EXPECT_EQ(s["level"].toInt(), 30);
  EXPECT_EQ(s["width"].toInt(), 640);
  EXPECT_EQ(s["height"].toInt(), 480);
  EXPECT_EQ(s["r_frame_rate"].toString(), "30/1");
  // ffprobe fills this field because of -count_frames and prints it as a string. 5 IDR pictures
  // and 145 slices give 150.
  EXPECT_EQ(s["nb_read_frames"].toString(), "150");
  EXPECT_EQ(s["has_b_frames"].toInt(), 0);
}

}  // namespace
}  // namespace quibo::simulator
