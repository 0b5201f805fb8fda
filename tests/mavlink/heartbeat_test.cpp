/*
 * Checks the bytes GCSHeartbeat builds for a sequence number against three references: a literal
 * frame, the project's own crc16 and Parse, and node-mavlink run in a Node process. Frames go to
 * the script as hex arguments and its JSON answers are parsed from the output. Without
 * node-mavlink both Node tests skip, except that the acceptance test fails in CI.
 */
#include "mavlink/heartbeat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <gtest/gtest.h>

#include "mavlink/crc.h"
#include "mavlink/frame.h"
#include "support/mavlink_peer.h"
#include "support/tools.h"

namespace quibo::mavlink {
namespace {

QByteArray HexOf(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))
      .toHex();
}

TEST(GCSHeartbeat, Sequence7) {
  // Ten header bytes (length 9 at index 1, sequence at 4, system id 255 at 5), nine payload bytes,
  // then the checksum 0xF871 with its low byte first.
  const Bytes want = {0xFD, 0x09, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x06, 0x08, 0x40, 0x04, 0x03, 0x71, 0xF8};
  EXPECT_EQ(GCSHeartbeat(7), want);
}

TEST(GCSHeartbeat, OnlyTheSequenceAndChecksumChange) {
  const Bytes base = GCSHeartbeat(0);
  for (int seq : {1, 128, 255}) {
    const Bytes hb = GCSHeartbeat(static_cast<std::uint8_t>(seq));
    // Stops here on a wrong size, because the checks below index up to byte 20.
    ASSERT_EQ(hb.size(), 21u);
    for (std::size_t i = 0; i < 19; ++i) {
      if (i != 4) {
        EXPECT_EQ(hb[i], base[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(hb[4], seq);
    // The checksum leaves out the magic byte: 9 remaining header bytes plus 9 payload bytes make
    // 18. The 50 is the HEARTBEAT CRC extra.
    const std::uint16_t crc = crc16(ByteView(hb).subspan(1, 18), 50);
    EXPECT_EQ(hb[19], crc & 0xFF);
    EXPECT_EQ(hb[20], crc >> 8);
    auto m = Parse(hb);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->MsgID, HeartbeatMsgID);
    EXPECT_EQ(m->Seq, seq);
    EXPECT_EQ(m->Len, HeartbeatPayload);
  }
}

// node-mavlink's splitter verifies the checksum with the HEARTBEAT CRC extra and its parser
// decodes the fields.
TEST(GCSHeartbeat, NodeMavlinkAcceptsIt) {
  QUIBO_REQUIRE_TOOL("node");
  if (!testsupport::HaveNodeMavlink()) {
    if (testsupport::InCI()) FAIL() << "node-mavlink missing in CI";
    GTEST_SKIP() << "node-mavlink not installed (run scripts/deps)";
  }
  const int seqs[] = {0, 1, 7, 128, 254, 255};
  QStringList args{testsupport::PeerScript("mavlink_check.mjs")};
  for (int s : seqs) args << QString::fromLatin1(HexOf(GCSHeartbeat(static_cast<std::uint8_t>(s))));
  const auto r = testsupport::RunTool("node", args);
  ASSERT_EQ(r.exit_code, 0) << r.out.toStdString() << r.err.toStdString();
  const QList<QByteArray> lines = r.out.trimmed().split('\n');
  // Answers are matched to sequence numbers by position, so a missing line has to end the test
  // before the loop indexes the list.
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(std::size(seqs))) << r.out.toStdString();
  for (std::size_t i = 0; i < std::size(seqs); ++i) {
    const QJsonObject o = QJsonDocument::fromJson(lines[static_cast<qsizetype>(i)]).object();
    SCOPED_TRACE(lines[static_cast<qsizetype>(i)].toStdString());
    EXPECT_TRUE(o["accepted"].toBool());
    EXPECT_EQ(o["magic"].toInt(), 0xFD);
    EXPECT_EQ(o["seq"].toInt(), seqs[i]);
    EXPECT_EQ(o["sysid"].toInt(), 255);
    EXPECT_EQ(o["compid"].toInt(), 0);
    EXPECT_EQ(o["msgid"].toInt(), 0);
    EXPECT_EQ(o["payloadLength"].toInt(), 9);
    EXPECT_EQ(o["crc"].toInt(), o["crcFromExtra"].toInt());
    EXPECT_EQ(o["customMode"].toInt(), 0);
    EXPECT_EQ(o["type"].toInt(), 6);
    EXPECT_EQ(o["autopilot"].toInt(), 8);
    EXPECT_EQ(o["baseMode"].toInt(), 0x40);
    EXPECT_EQ(o["systemStatus"].toInt(), 4);
    EXPECT_EQ(o["mavlinkVersion"].toInt(), 3);
  }
}

TEST(GCSHeartbeat, NodeMavlinkRejectsACorruptedOne) {
  // Shows that the check above can fail: one flipped payload bit breaks the checksum.
  QUIBO_REQUIRE_TOOL("node");
  if (!testsupport::HaveNodeMavlink()) GTEST_SKIP() << "node-mavlink not installed";
  Bytes hb = GCSHeartbeat(7);
  // Index 16 is the base mode, so 0x40 becomes 0x41 while the header and length stay valid.
  hb[16] ^= 0x01;
  const auto r = testsupport::RunTool(
      "node", {testsupport::PeerScript("mavlink_check.mjs"), QString::fromLatin1(HexOf(hb))});
  EXPECT_EQ(r.exit_code, 1) << r.out.toStdString() << r.err.toStdString();
  EXPECT_FALSE(QJsonDocument::fromJson(r.out.trimmed()).object()["accepted"].toBool());
}

}  // namespace
}  // namespace quibo::mavlink
