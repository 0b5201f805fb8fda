// Our codec against @liamcottle/meshcore.js 1.13.0, a host-side library for the companion
// protocol (tests/peers/meshcore_check.mjs): it parses our fixture frames and builds its own
// command payloads, and both must agree with ours. Known differences, checked as such: its
// app-start writes version 1 and the fixed name "test" (ours version 0 and our app name), its
// DEVICE_INFO reads the model as the rest of the frame, and it does not know our own LPP types.

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "sensormesh/codec.h"
#include "sensormesh/commands.h"
#include "sensormesh/telemetry.h"
#include "support/mavlink_peer.h"
#include "support/mesh_frames.h"
#include "support/tools.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;

// Gives two lower-case digits per byte, high half first, so 0xA1 becomes "a1". The comparisons are
// on text, so the case must match what the script prints.
std::string hexOf(ByteView b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}
// A missing or non-string value becomes an empty string, so a field absent from the peer's answer
// fails its comparison instead of crashing.
std::string str(const QJsonValue& v) { return v.toString().toStdString(); }

// Runs the Node script once per call to run() and compares its JSON answer with what our own
// parsers and builders give for the same key.
class MeshcoreJs : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIBO_REQUIRE_TOOL("node");
    if (!QFileInfo::exists(QStringLiteral(QUIBO_SOURCE_DIR "/tests/peers/node_modules/@liamcottle/meshcore.js/package.json"))) {
      // A missing package is an error in CI, where a skip would silently lose the whole
      // comparison; on other machines the tests are skipped.
      if (testsupport::InCI()) FAIL() << "meshcore.js missing in CI (scripts/deps runs npm ci)";
      GTEST_SKIP() << "meshcore.js not installed (run scripts/deps)";
    }
  }

  // Sends frames, key, time and LPP lists as one JSON object and returns the script's answer.
  // Payloads are wrapped by mf::Wire first, while LPP lists go in bare. It returns a value, so it
  // cannot use ASSERT: after a failure it hands back whatever object was read, possibly an empty
  // one, and the caller's checks fail too.
  QJsonObject run(const std::vector<Bytes>& payloads, const std::vector<Bytes>& lpp) {
    QJsonArray frames, lists;
    for (const auto& p : payloads) frames.append(QString::fromStdString(hexOf(mf::Wire(p))));
    for (const auto& l : lpp) lists.append(QString::fromStdString(hexOf(l)));
    QJsonObject in{{"frames", frames}, {"key", QString::fromStdString(hexOf(key))}, {"time", 1700000000}, {"lpp", lists}};
    const auto r = testsupport::RunTool("node", {testsupport::PeerScript("meshcore_check.mjs")},
                                        QJsonDocument(in).toJson(QJsonDocument::Compact));
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    QJsonParseError err;
    const auto doc = QJsonDocument::fromJson(r.out, &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << r.out.toStdString() << r.err.toStdString();
    return doc.object();
  }

  // The script builds its commands from this key as well, so both sides must use the same one.
  const mf::Key key = mf::KeyOf(0xa1, 0xb2, 0xc3);
};

TEST_F(MeshcoreJs, ParsesOurFixtureFramesAsWeDo) {
  mf::SelfInfoSpec si;
  si.key = key;
  si.name = "gw-one";
  // One coordinate is positive and one negative, so a lost sign would show in the comparison.
  si.lat = 52.520008;
  si.lon = -13.404954;
  si.txPower = 20;
  const Bytes lpp = mf::Cat({mf::LppTemp(21.5), mf::LppHum(44.5), mf::LppPress(1013.2), mf::LppVolt(402)});
  // The position in this list is the index used in all the checks below; a new payload belongs at
  // the end unless they are renumbered.
  const std::vector<Bytes> payloads = {
      mf::SelfInfo(si),
      mf::Contact({key, advTypeRepeater, "rpt-north", 48.1, 11.5, pktContact}),
      mf::Contact({key, advTypeSensor, "buoy-7", -33.86, 151.2, pktNewAdvert}),
      mf::DeviceInfo(9, "Heltec V3", "12 Jan 2026", "v1.9.1"),
      mf::Battery(4012),
      mf::Advert(key),
      mf::LoginOK(key),
      mf::Telemetry(key, lpp),
  };
  const QJsonObject out = run(payloads, {});
  // The differences accepted in these tests were established for this release, so another one
  // stops the test here.
  ASSERT_EQ(str(out["version"]), "1.13.0");
  const QJsonArray parsed = out["parsed"].toArray();
  // Guards the indexing below: a frame the peer dropped would shift all later results.
  ASSERT_EQ(parsed.size(), static_cast<qsizetype>(payloads.size())) << QJsonDocument(out).toJson().toStdString();

  // Checks the event name of result i and returns its fields. A wrong event is reported with its
  // index, and the field checks still run.
  auto data = [&](int i, const char* event) {
    EXPECT_EQ(str(parsed[i].toObject()["event"]), event) << i;
    return parsed[i].toObject()["data"].toObject();
  };

  {
    const auto d = data(0, "SelfInfo");
    const auto mine = ParseSelfInfo(payloads[0]);
    ASSERT_TRUE(mine);
    EXPECT_EQ(d["type"].toInt(), mine->AdvType);
    EXPECT_EQ(d["txPower"].toInt(), mine->PowerDBM);
    EXPECT_EQ(str(d["publicKey"]), hexOf(mine->PubKey));
    // The peer leaves scaled integers as they are on the wire: 52520008 / 1e6 gives 52.520008.
    // Frequency and bandwidth are likewise divided by 1000 to reach MHz and kHz.
    EXPECT_DOUBLE_EQ(d["advLat"].toDouble() / 1e6, mine->Lat);
    EXPECT_DOUBLE_EQ(d["advLon"].toDouble() / 1e6, mine->Lon);
    EXPECT_DOUBLE_EQ(d["radioFreq"].toDouble() / 1000, mine->FreqMHz);
    EXPECT_DOUBLE_EQ(d["radioBw"].toDouble() / 1000, mine->BWkHz);
    EXPECT_EQ(d["radioSf"].toInt(), mine->SF);
    EXPECT_EQ(d["radioCr"].toInt(), mine->CR);
    EXPECT_EQ(str(d["name"]), mine->Name);
  }
  // Both frames have the same layout and go through the same parser of ours; only the leading
  // code, and so the peer's event name, differs.
  for (int i : {1, 2}) {
    const auto d = data(i, i == 1 ? "Contact" : "NewAdvert");
    const Contact mine = ParseContact(payloads[i]);
    EXPECT_EQ(str(d["publicKey"]), hexOf(mine.PubKey));
    EXPECT_EQ(d["type"].toInt(), mine.Type);
    EXPECT_EQ(str(d["advName"]), mine.Name);
    EXPECT_DOUBLE_EQ(d["advLat"].toDouble() / 1e6, mine.Lat);
    EXPECT_DOUBLE_EQ(d["advLon"].toDouble() / 1e6, mine.Lon);
  }
  {
    const auto d = data(3, "DeviceInfo");
    const DeviceInfo mine = ParseDeviceInfo(payloads[3]);
    EXPECT_EQ(d["firmwareVer"].toInt(), mine.FwVer);
    EXPECT_EQ(str(d["firmware_build_date"]), mine.Build);
    // It reads the model as the rest of the frame (model, then the version field).
    EXPECT_EQ(str(d["manufacturerModel"]).rfind(mine.Model, 0), 0u) << str(d["manufacturerModel"]);
  }
  EXPECT_EQ(data(4, "BatteryVoltage")["batteryMilliVolts"].toInt(), 4012);
  // The key follows the code directly in an advert, hence offset 1; the login and telemetry
  // replies have one more byte in between, hence offset 2. Our prefix is three bytes, six hex
  // digits, so the peer's longer text is cut to that.
  EXPECT_EQ(str(data(5, "Advert")["publicKey"]).substr(0, 6), prefixHex(&payloads[5][1]));
  EXPECT_EQ(str(data(6, "LoginSuccess")["pubKeyPrefix"]).substr(0, 6), prefixHex(&payloads[6][2]));
  {
    const auto d = data(7, "TelemetryResponse");
    EXPECT_EQ(str(d["pubKeyPrefix"]).substr(0, 6), prefixHex(&payloads[7][2]));
    // The peer hands the sensor entries through undecoded, so they must come back byte for byte.
    EXPECT_EQ(str(d["lppSensorData"]), hexOf(lpp));
  }
}

TEST_F(MeshcoreJs, BuildsTheSameCommands) {
  // The commands come from the key and time that run() sends along, so no frames or lists are
  // needed. The time there must equal the one given to cmdSetDeviceTime below.
  const QJsonObject c = run({}, {})["commands"].toObject();
  const struct {
    const char* name;
    Bytes ours;
  } cases[] = {
      {"getContacts", cmdGetContacts()},
      {"setDeviceTime", cmdSetDeviceTime(1700000000)},
      {"selfAdvertFlood", cmdSelfAdvert(true)},
      {"selfAdvertZeroHop", cmdSelfAdvert(false)},
      {"setRadioParams", CmdSetRadioParams(868.1, 125, 11, 5)},
      {"removeContact", CmdRemoveContact(key)},
      {"getBattery", cmdGetBattery()},
      {"deviceQuery", cmdDeviceQuery()},
      {"login", cmdSendLogin(key, "frobnula")},
      {"telemetryReq", cmdSendTelemetryReq(key)},
  };
  // A name the script does not return reads as an empty string and fails here.
  for (const auto& k : cases) EXPECT_EQ(str(c[k.name]), hexOf(k.ours)) << k.name;
  // App start: same code and layout (code, version, 6 reserved, name); the version byte and the
  // name differ by design.
  const std::string theirs = str(c["appStart"]);
  // Takes the peer's fixed name so that length and name can be compared as well.
  const std::string ours = hexOf(cmdAppStart("test"));
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_EQ(theirs.substr(0, 8), ours.substr(0, 8));  // '<', length, code 0x01
  EXPECT_EQ(theirs.substr(8, 2), "01");
  EXPECT_EQ(ours.substr(8, 2), "00");
  // Offsets count hex digits, two per byte: 0 to 7 are the marker, length and code, 8 and 9 the
  // version, and from 10 on the reserved bytes and the name.
  EXPECT_EQ(theirs.substr(10), ours.substr(10));
}

TEST_F(MeshcoreJs, ReadsStandardLppEntriesAsWeDo) {
  // The last entry is a GPS reading on channel 1 with big-endian signed 24-bit values: 0x07F830 is
  // 522288, or 52.2288 degrees, 0xFFFFFF is -1, or -0.0001 degrees, and 0x000064 is 1 m of
  // altitude.
  const Bytes list = mf::Cat({mf::LppTemp(-7.3), mf::LppHum(61), mf::LppPress(998.7), mf::LppVolt(371),
                              Bytes{1, 136, 0x07, 0xF8, 0x30, 0xFF, 0xFF, 0xFF, 0, 0, 0x64}});
  const QJsonArray entries = run({}, {list})["lpp"].toArray()[0].toArray();
  ASSERT_EQ(entries.size(), 5);
  const auto t = DecodeSensorTelemetry(list);
  ASSERT_TRUE(t);
  // Allows a tiny difference, since the two sides may scale the raw integers by different
  // arithmetic.
  EXPECT_NEAR(entries[0].toObject()["value"].toDouble(), t->Temp, 1e-9);
  EXPECT_NEAR(entries[1].toObject()["value"].toDouble(), t->Hum, 1e-9);
  EXPECT_NEAR(entries[2].toObject()["value"].toDouble(), t->Press, 1e-9);
  EXPECT_NEAR(entries[3].toObject()["value"].toDouble(), t->Volt, 1e-9);
  const auto gps = entries[4].toObject()["value"].toObject();
  EXPECT_NEAR(gps["latitude"].toDouble(), t->Lat, 1e-9);
  EXPECT_NEAR(gps["longitude"].toDouble(), t->Lon, 1e-9);
  // Our own types (fix status, wave height, ...) are unknown to it: it stops there.
  const Bytes own = mf::Cat({mf::LppFix(true, 2), mf::LppTemp(3)});
  // The fix entry stands first, so even the ordinary temperature behind it is missing from the
  // peer's list.
  EXPECT_TRUE(run({}, {own})["lpp"].toArray()[0].toArray().isEmpty());
  EXPECT_TRUE(DecodeSensorTelemetry(own)->HasStatus);
}

}  // namespace
}  // namespace quibo::sensormesh
