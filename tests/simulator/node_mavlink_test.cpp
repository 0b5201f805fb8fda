// node-mavlink reads every frame the drone sends and every ground-station frame: checksums with
// its own CRC extras, fields by its own definitions.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>

#include "mavlink/frame.h"
#include "simulator/drone_internal.h"
#include "simulator/gcs_frames.h"
#include "sim_test_util.h"
#include "support/mavlink_drone.h"
#include "support/mavlink_peer.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::simulator {
namespace {

using testing::Hex;

// Runs the checker over frames; one decoded object per frame.
std::vector<QJsonObject> NodeCheck(const std::vector<Bytes>& frames, int* exitCode) {
  // Frames travel as hex arguments on the command line, and the script answers with one line of
  // JSON for each.
  QStringList args{testsupport::PeerScript("mavlink_check.mjs")};
  for (const auto& f : frames) args << QString::fromStdString(Hex(f));
  const auto r = testsupport::RunTool("node", args);
  *exitCode = r.exit_code;
  std::vector<QJsonObject> out;
  // Empty output still splits into one empty piece and yields one empty object, so callers compare
  // the count and also look inside the objects.
  for (const QByteArray& l : r.out.trimmed().split('\n')) out.push_back(QJsonDocument::fromJson(l).object());
  // This failure is not fatal: the objects are still returned, so the caller's checks can show
  // which frame was refused.
  if (r.exit_code != 0) ADD_FAILURE() << r.out.toStdString() << r.err.toStdString();
  return out;
}

// Takes the frames from the socket of a running endpoint, not from the builders, so they are
// checked just as they were sent. The first frame of each message kind is kept and the whole set
// goes to the checker in one call.
TEST(NodeMavlink, AcceptsEveryFrameTheDroneSendsOnTheWire) {
  QUIBO_REQUIRE_DRONE();
  testsupport::UDPPeer dst, gcs;
  testing::Runner run;
  DroneConfig cfg = DefaultDroneConfig();
  cfg.OnListening = [&run](const std::string& a) { run.SetListening(a); };
  const std::string dstAddr = "127.0.0.1:" + std::to_string(dst.Port());
  run.Start([cfg, dstAddr](const ScopePtr& s) {
    return RunDroneMAVLinkConfig(s, "127.0.0.1:0", dstAddr, cfg);
  });
  const quint16 port = run.Port();
  ASSERT_NE(port, 0) << run.Err();
  // Six kinds of telemetry come unasked; this command draws the acknowledgement, which is the
  // seventh.
  ASSERT_TRUE(gcs.SendTo(BuildCommandLong(531, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0), port));
  std::map<std::uint32_t, Bytes> firstOf;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& d : dst.Got()) {
      // emplace leaves an existing entry alone, so going through the whole list again on every
      // poll keeps the first frame of each kind.
      if (auto m = mavlink::Parse(d.bytes)) firstOf.emplace(m->MsgID, d.bytes);
    }
    return firstOf.size() >= 7;
  }, 10000)) << firstOf.size() << " message kinds so far";
  run.Stop();

  std::vector<Bytes> frames;
  // The map hands the frames over by rising message id. The results are looked up by name below,
  // so that order does not matter.
  for (const auto& [id, f] : firstOf) frames.push_back(f);
  int code = -1;
  const auto got = NodeCheck(frames, &code);
  ASSERT_EQ(got.size(), frames.size());
  std::map<QString, QJsonObject> byName;
  for (const auto& o : got) {
    EXPECT_TRUE(o["accepted"].toBool()) << QJsonDocument(o).toJson().toStdString();
    EXPECT_EQ(o["crc"].toInt(), o["crcFromExtra"].toInt());
    EXPECT_EQ(o["sysid"].toInt(), 1);
    EXPECT_EQ(o["compid"].toInt(), 1);
    byName[o["message"].toString()] = o["fields"].toObject();
  }
  const std::vector<QString> want{"HEARTBEAT",   "GPS_RAW_INT",   "ATTITUDE",
                                  "GLOBAL_POSITION_INT", "COMMAND_ACK", "HOME_POSITION",
                                  "MOUNT_ORIENTATION"};
  // Presence comes first because operator[] below would add an empty entry for a missing message,
  // and its fields would read as 0, the very value some checks expect.
  for (const auto& n : want) EXPECT_TRUE(byName.count(n)) << n.toStdString();
  EXPECT_EQ(byName["HEARTBEAT"]["type"].toInt(), 2);
  // 128 is 0x80, the armed bit of the MAVLink base mode, with no other mode bit set.
  EXPECT_EQ(byName["HEARTBEAT"]["baseMode"].toInt(), 128);
  EXPECT_EQ(byName["HEARTBEAT"]["systemStatus"].toInt(), 4);
  EXPECT_EQ(byName["GLOBAL_POSITION_INT"]["lat"].toInt(), 400000000);
  EXPECT_EQ(byName["GLOBAL_POSITION_INT"]["lon"].toInt(), -740000000);
  EXPECT_EQ(byName["GLOBAL_POSITION_INT"]["alt"].toInt(), 150000);
  // Millimetres above home: 150 m altitude less 30 m home altitude.
  EXPECT_EQ(byName["GLOBAL_POSITION_INT"]["relativeAlt"].toInt(), 120000);
  EXPECT_EQ(byName["GLOBAL_POSITION_INT"]["hdg"].toInt(), 65535);
  EXPECT_EQ(byName["GPS_RAW_INT"]["eph"].toInt(), 80);
  EXPECT_EQ(byName["GPS_RAW_INT"]["epv"].toInt(), 65535);
  EXPECT_EQ(byName["GPS_RAW_INT"]["fixType"].toInt(), 3);
  EXPECT_EQ(byName["GPS_RAW_INT"]["satellitesVisible"].toInt(), 14);
  EXPECT_EQ(byName["HOME_POSITION"]["latitude"].toInt(), 400000000);
  EXPECT_EQ(byName["HOME_POSITION"]["altitude"].toInt(), 30000);
  // The default gimbal target, 30 degrees down and straight ahead. Both values are exact in a
  // float, so nothing is lost on the way through JSON.
  EXPECT_DOUBLE_EQ(byName["MOUNT_ORIENTATION"]["pitch"].toDouble(), -30);
  EXPECT_DOUBLE_EQ(byName["MOUNT_ORIENTATION"]["yaw"].toDouble(), 0);
  EXPECT_EQ(byName["COMMAND_ACK"]["command"].toInt(), 531);
  EXPECT_EQ(byName["COMMAND_ACK"]["result"].toInt(), 0);
}

TEST(NodeMavlink, AcceptsTheGroundStationFrames) {
  QUIBO_REQUIRE_DRONE();
  // The results are read by index below, so this order matters. The values are chosen to tell
  // fields apart: axes of both signs, a component and a sequence number other than the usual ones,
  // and a manual control with its axes at rest.
  const std::vector<Bytes> frames{
      BuildCommandLong(203, 6, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0),
      BuildCommandLongFromComp(25, 531, 0, 2.5f, 0, 0, 0, 0, -1, 1, 0, 1, 200),
      BuildManualControl(1000, -1000, 500, -250, 0x0101, 1, 255),
      BuildManualControl(0, 0, 0, 0, 0, 1, 0),
  };
  int code = -1;
  const auto got = NodeCheck(frames, &code);
  // Stops the test before got[0] to got[2] are used if an answer is missing.
  ASSERT_EQ(got.size(), 4u);
  for (const auto& o : got) {
    EXPECT_TRUE(o["accepted"].toBool());
    EXPECT_EQ(o["sysid"].toInt(), 255);
    EXPECT_EQ(o["crc"].toInt(), o["crcFromExtra"].toInt());
  }
  const QJsonObject digicam = got[0]["fields"].toObject();
  EXPECT_EQ(got[0]["message"].toString(), "COMMAND_LONG");
  // 190 is the component BuildCommandLong fills in, while the next frame carries the 25 passed to
  // BuildCommandLongFromComp.
  EXPECT_EQ(got[0]["compid"].toInt(), 190);
  EXPECT_EQ(digicam["command"].toInt(), 203);
  EXPECT_DOUBLE_EQ(digicam["_param1"].toDouble(), 6);  // node-mavlink's names
  EXPECT_DOUBLE_EQ(digicam["_param4"].toDouble(), 3);
  EXPECT_EQ(digicam["targetSystem"].toInt(), 1);
  const QJsonObject zoom = got[1]["fields"].toObject();
  EXPECT_EQ(got[1]["compid"].toInt(), 25);
  // 200 does not fit a signed byte, so this also shows that the number is read as unsigned.
  EXPECT_EQ(got[1]["seq"].toInt(), 200);
  EXPECT_DOUBLE_EQ(zoom["_param2"].toDouble(), 2.5);
  EXPECT_DOUBLE_EQ(zoom["_param7"].toDouble(), -1);
  EXPECT_EQ(zoom["confirmation"].toInt(), 1);
  const QJsonObject mc = got[2]["fields"].toObject();
  EXPECT_EQ(got[2]["message"].toString(), "MANUAL_CONTROL");
  EXPECT_EQ(mc["x"].toInt(), 1000);
  // A negative axis shows that the sign survives the 16-bit encoding.
  EXPECT_EQ(mc["y"].toInt(), -1000);
  EXPECT_EQ(mc["z"].toInt(), 500);
  EXPECT_EQ(mc["r"].toInt(), -250);
  EXPECT_EQ(mc["buttons"].toInt(), 0x0101);
  EXPECT_EQ(mc["target"].toInt(), 1);
}

TEST(NodeMavlink, RejectsAFrameWithTheWrongCrcExtra) {
  // Shows the checks above can fail: the same MANUAL_CONTROL sealed with COMMAND_LONG's extra.
  QUIBO_REQUIRE_DRONE();
  Bytes f = BuildManualControl(1, 2, 3, 4, 0, 1, 0);
  // Covers the same bytes as the proper checksum, leaving out the leading fd and the two checksum
  // bytes, so the extra is the one thing that differs.
  const std::uint16_t wrong = MAVLinkCRC(ByteView(f).subspan(1, f.size() - 3), commandLongCRCExtra);
  f[f.size() - 2] = static_cast<std::uint8_t>(wrong);
  f[f.size() - 1] = static_cast<std::uint8_t>(wrong >> 8);
  // Calls the script directly, because NodeCheck would report the expected non-zero exit as a
  // failure.
  const auto r = testsupport::RunTool("node", {testsupport::PeerScript("mavlink_check.mjs"),
                                               QString::fromStdString(Hex(f))});
  EXPECT_EQ(r.exit_code, 1) << r.out.toStdString();
}

}  // namespace
}  // namespace quibo::simulator
