// The numbers the screens write keep the decimal point under a locale that writes decimal commas
// (Qt sets the C library's locale from the user's): the node table's cells, the mesh console's
// readings and positions, the SD card's sizes, the fitted scale factor and the layout dump.
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_fixture.h"
#include "protocol/geo.h"
#include "quibo-gui/kit/fitscale.h"
#include "quibo-gui/mesh/frame.h"
#include "quibo-gui/mesh/node_cells.h"
#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/shell/startup.h"
#include "support/decimal_comma.h"

namespace quibo::gui::testing {
namespace {

TEST(NumberTextLocale, PlainValuesUnderADecimalCommaLocale) {
  // Comes first, so that the texts below are formatted while the comma locale is in force.
  QUIBO_DECIMAL_COMMA_LOCALE(locale);
  sensormesh::Node n;
  n.HasTelem = true;
  n.Temp = 21.46;
  n.Hum = 40.6;
  n.Press = 1013.25;
  n.HasWaveHeight = true;
  n.SigWaveHeightMm = 1234;
  n.HasPeak = true;
  n.PeakPeriodDs = 87;
  std::vector<std::string> chips;
  // The chips come in a fixed order: temperature, humidity, pressure, wave height, wave period.
  // The cases pick them by index, and at() throws if one is missing.
  for (const meshChipText& c : meshCellTelemetry(n)) chips.push_back(c.value);
  protocol::SensorObservation o;
  o.NodeID = "a1b2c3";
  o.Kind = "other";
  // The position travels as two channels, which the console turns back into degrees with a letter
  // for the sign. No other channel is set, hence "(no channels)" in the expected text.
  const auto [lat, lon] = protocol::EncodeGeoChannels(-33.8688, -151.2093);
  o.Channels = {lat, lon};

  struct Case {
    const char* what;
    std::string got, want;
  };
  // The inputs leave digits after the point: 1234 mm is 1.23 m, 1536 / 1024 is 1.5, and 3723 s is
  // 1 h 2 min 3 s. 1013.25 lies exactly halfway and goes to the even digit, 1013.2.
  const Case cases[] = {
      {"latitude cell", fmtMeshLat(52.5200066), "52.5200066°N"},
      {"longitude cell", fmtMeshLon(-33.8688197), "33.8688197°W"},
      {"temperature chip", chips.at(0), "21.5°"},
      {"pressure chip", chips.at(2), "1013.2"},
      {"wave height chip", chips.at(3), "Hs 1.23m"},
      {"wave period chip", chips.at(4), "Tp 8.7s"},
      {"capture time", fmtCaptureUTC(3723), "01:02:03Z"},
      {"console position", formatTelemetryValues("", o),
       "a1b2c3 · (no channels) · 33.8688°S 151.2093°W"},
      {"SD size", humanBytes(1536), "1.5 KB"},
      {"scale factor", computeFitScale(1366, 768), "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

struct NumberTextLocaleMesh : MeshFixture {};

TEST_F(NumberTextLocaleMesh, LocationLineAndLayoutDumpUnderADecimalCommaLocale) {
  QUIBO_DECIMAL_COMMA_LOCALE(locale);
  logLocationReport(*ui, "445566", true, -1.5, 2.25);
  // The comma between the two numbers is a separator and belongs there; a decimal comma would give
  // "-1,50000, 2,25000".
  EXPECT_EQ(linesFrom("cloud").back().msg,
            "↑ location 445566  -1.50000, 2.25000  (link down — buffering)");
  const std::vector<std::string> dump = layoutDump(*ui, "0.851");
  // The head line is read and at least one row must follow, or the loop below would check nothing.
  ASSERT_GE(dump.size(), 2u);
  // The sizes depend on the window, so only their form is checked: the escaped dot does not match
  // a comma.
  const QRegularExpression head(
      QStringLiteral("^DEBUG-LAYOUT fitHeight=\\d+\\.\\d windowLogicalH=\\d+\\.\\d scale=0\\.851$"));
  EXPECT_TRUE(head.match(QString::fromStdString(dump[0])).hasMatch()) << dump[0];
  const QRegularExpression row(QStringLiteral("^DEBUG-LAYOUT row \\S+ +minW=\\d+\\.\\d \\("));
  for (std::size_t i = 1; i < dump.size(); ++i) {
    EXPECT_TRUE(row.match(QString::fromStdString(dump[i])).hasMatch()) << dump[i];
  }
}

}  // namespace
}  // namespace quibo::gui::testing
