/*
 * Feeds encoded frames through DecodeFrame into a Model and reads the result back from snapshots
 * and lookups. A frame is added to a bounded log and, if it carries enough of a key, updates the
 * node named by the first three key bytes in hex. Snapshots list nodes in the order they were
 * first seen, and poll targets are the nodes whose full key is known. The last test ingests and
 * takes snapshots on two threads at once.
 */
#include "sensormesh/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/mesh_frames.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;

using mf::B;

class ModelTest : public ::testing::Test {
 protected:
  // Ingests one payload stamped with the next time.
  void feed(const Bytes& p) { m.Ingest(DecodeFrame(p, ++now)); }
  // Returns a pointer into the snapshot, or null if the node is not there. With a temporary
  // snapshot it is valid only until the end of that full expression.
  const Node* get(const ModelSnapshot& s, const std::string& pub) {
    for (const auto& n : s.Nodes)
      if (n.Pub == pub) return &n;
    return nullptr;
  }
  // Announces the companion itself under the key gw; its later frames and position are checked
  // through SelfNode().
  void selfInfo(double lat = 50, double lon = 8) {
    mf::SelfInfoSpec si;
    si.key = gw;
    si.lat = lat;
    si.lon = lon;
    feed(mf::SelfInfo(si));
  }

  Model m{600};
  // feed() adds one before use, so the first frame is stamped 1001 and now is always the stamp of
  // the latest frame.
  std::int64_t now = 1000;
  const mf::Key gw = mf::KeyOf(0x11, 0x22, 0x33);
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01);
  const mf::Key b = mf::KeyOf(0xbb, 0x00, 0x02);
};

TEST_F(ModelTest, ShortContactFramesMakeNoPhantomNode) {
  // A cut CONTACT or NEW_ADVERT (serial has no checksum) would name the zero key "000000".
  const Bytes full = mf::Contact({a, 2, "x", 1, 1, 3});
  // The longest cut frame has 32 bytes, the code and 31 of the 32 key bytes, so it is one byte
  // short of naming a node.
  for (const Bytes& p : {B({3}), B({3, 0xaa, 0x00}), B({0x8A, 1, 2, 3, 4}),
                         Bytes(full.begin(), full.begin() + 32)}) {
    feed(p);
  }
  const auto s = m.Snapshot();
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_EQ(s.Log.size(), 4u);  // they are still logged
  EXPECT_TRUE(m.PollTargets().empty());
  // 33 bytes hold the key: that is a node.
  feed(Bytes(full.begin(), full.begin() + 33));
  ASSERT_EQ(m.Snapshot().Nodes.size(), 1u);
  EXPECT_EQ(m.Snapshot().Nodes[0].Pub, "aa0001");
}

TEST_F(ModelTest, ContactThenNewAdvertCountsBothNewAdvertStampsLastSeen) {
  feed(mf::Contact({a, 2, "rpt-a", 10, 20, 3}));
  auto s = m.Snapshot();
  ASSERT_EQ(s.Nodes.size(), 1u);
  // A CONTACT frame creates the node but does not count as hearing it; only the NEW_ADVERT below
  // sets the time.
  EXPECT_EQ(s.Nodes[0].LastSeen, 0);
  feed(mf::Contact({a, 2, "", 0, 0, 0x8A}));  // empty name, zero position: both kept
  s = m.Snapshot();
  const Node& n = s.Nodes[0];
  // Both frames are counted, although the second one brought no new name or position.
  EXPECT_EQ(n.Frames, 2);
  EXPECT_EQ(n.LastSeen, now);
  EXPECT_EQ(n.Name, "rpt-a");
  EXPECT_TRUE(n.HasPos);
  EXPECT_DOUBLE_EQ(n.Lat, 10);
  EXPECT_TRUE(n.HasKey);
  EXPECT_EQ(n.PubKey, a);
}

TEST_F(ModelTest, SelfInfoBatteryAndCompanionRefresh) {
  // A battery frame carries no key, so without a known companion there is no node to give the
  // value to.
  feed(mf::Battery(3900));  // before any SELF_INFO: nothing
  EXPECT_TRUE(m.Snapshot().Nodes.empty());
  selfInfo();
  auto self = m.SelfNode();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Pub, "112233");
  EXPECT_TRUE(self->HasPos);
  // The companion is kept without a full key, which also keeps it out of the poll targets.
  EXPECT_FALSE(self->HasKey);
  feed(mf::Battery(3900));
  EXPECT_EQ(m.SelfNode()->BatteryMV, 3900);
  EXPECT_TRUE(m.SelfNode()->HasBatt);
  feed(B({12, 0x10}));  // too short: unchanged
  EXPECT_EQ(m.SelfNode()->BatteryMV, 3900);
  // Any frame refreshes the companion.
  feed(B({0x42}));
  EXPECT_EQ(m.SelfNode()->LastSeen, now);
  // SELF_INFO at 0,0 clears the companion's position.
  selfInfo(0, 0);
  // This differs from a contact, where a zero position leaves the earlier one in place.
  EXPECT_FALSE(m.SelfNode()->HasPos);
  ASSERT_TRUE(m.SelfRadio());
  EXPECT_EQ(m.SelfRadio()->SF, 11);
  EXPECT_EQ(m.Snapshot().SelfID, "112233");
}

TEST_F(ModelTest, TelemetryAppliesPositionOnlyWithFix) {
  // The position counts only if a status entry with the fix bit set comes along and the
  // coordinates are not both zero. The other telemetry is taken in all four cases.
  const struct {
    Bytes lpp;
    bool pos;
  } cases[] = {
      {mf::LppGPSHP(1, 2), false},                                    // no status entry
      {mf::Cat({mf::LppGPSHP(1, 2), mf::LppFix(false, 2)}), false},  // fix bit clear
      {mf::Cat({mf::LppGPSHP(0, 0), mf::LppFix(true, 2)}), false},   // zero position
      {mf::Cat({mf::LppGPSHP(1, 2), mf::LppFix(true, 2)}), true},
  };
  for (const auto& c : cases) {
    // A new model per case, so a position from one case cannot show up in the next.
    Model fresh(10);
    fresh.Ingest(DecodeFrame(mf::Telemetry(a, c.lpp), 5));
    auto s = fresh.Snapshot();
    ASSERT_EQ(s.Nodes.size(), 1u);
    EXPECT_EQ(s.Nodes[0].HasPos, c.pos);
    EXPECT_TRUE(s.Nodes[0].HasTelem);
    EXPECT_EQ(s.Nodes[0].Frames, 1);
  }
}

TEST_F(ModelTest, TelemetryFields) {
  // The voltage is in hundredths: 402 is 4.02 V and must end as 4020 mV. The bare type numbers
  // 139, 144, 121 and 140 set wave height, peak period, altitude and role, in this order.
  feed(mf::Telemetry(a, mf::Cat({mf::LppTemp(18.5), mf::LppVolt(402), mf::LppTime(1700000123),
                                 mf::LppFix(true, 2), mf::LppU16(139, 900), mf::LppU16(144, 71),
                                 mf::LppU16(121, 12), B({1, 140, 1})})));
  auto s = m.Snapshot();
  ASSERT_EQ(s.Nodes.size(), 1u);
  const Node& n = s.Nodes[0];
  EXPECT_EQ(n.Pub, "aa0001");
  EXPECT_DOUBLE_EQ(n.Temp, 18.5);
  EXPECT_EQ(n.BatteryMV, 4020);  // not 4019: the rounding absorbs 4.02 * 1000 = 4019.999...
  EXPECT_EQ(n.CaptureUnix, 1700000123u);
  EXPECT_TRUE(n.FixValid && n.HasStatus && n.HasTime && n.HasWaveHeight && n.HasPeak && n.HasAlt && n.HasRole);
  EXPECT_EQ(n.TimeSrc, 2);
  EXPECT_EQ(n.SigWaveHeightMm, 900);
  EXPECT_EQ(n.PeakPeriodDs, 71);
  EXPECT_DOUBLE_EQ(n.Alt, 12);
  EXPECT_EQ(n.Role, 1);
  EXPECT_EQ(n.LastSeen, now);
}

TEST(BatteryMillivolts, ClampsToFieldRange) {
  const struct {
    double v;
    std::uint16_t want;
  } cases[] = {{4.02, 4020}, {0, 0}, {65.535, 65535}, {655.35, 65535}, {-1, 0}, {1e300, 65535}};
  for (const auto& c : cases) EXPECT_EQ(batteryMillivolts(c.v), c.want) << c.v;
  // Through the model: 655.35 V is a valid reading on the wire (type 116, 0xFFFF).
  Model m(10);
  m.Ingest(DecodeFrame(mf::Telemetry(mf::KeyOf(1, 2, 3), mf::LppVolt(0xFFFF)), 1));
  EXPECT_EQ(m.Snapshot().Nodes.at(0).BatteryMV, 65535);
}

TEST_F(ModelTest, ChannelDataLandsOnSensorPseudoNode) {
  // Channel data names no sender, so its readings gather under the fixed name "sensor". With no
  // key there is nothing to address, hence no poll target.
  feed(mf::ChannelData(0, 4, 0, mf::LppTemp(5)));
  auto s = m.Snapshot();
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].Pub, "sensor");
  EXPECT_DOUBLE_EQ(s.Nodes[0].Temp, 5);
  EXPECT_TRUE(m.PollTargets().empty());
}

TEST_F(ModelTest, AdvertLoginAndPollTargets) {
  selfInfo();
  feed(mf::Contact({a, advTypeSensor, "buoy", 0, 0, 3}));
  feed(mf::Contact({b, advTypeRepeater, "rpt", 0, 0, 3}));
  feed(mf::LoginOK(b));
  feed(mf::Advert(a));
  // Holds two key bytes where three are needed, so it adds no node; the counts below would show
  // it.
  feed(B({0x80, 0xcc, 0xdd}));  // too short for a key prefix
  feed(B({0x85, 0, 0xbb, 0}));  // too short
  feed(mf::Advert(mf::KeyOf(0xcc, 0xdd, 0xee)));  // a node with no key: not a target
  auto t = m.PollTargets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Key, a);
  EXPECT_TRUE(t[0].IsSensor);
  EXPECT_FALSE(t[0].LoggedIn);
  EXPECT_EQ(t[1].Key, b);
  EXPECT_TRUE(t[1].LoggedIn);
  auto s = m.Snapshot();
  // The companion, both contacts and the advert-only node are listed, but just the two contacts
  // came with a full key and can be polled.
  ASSERT_EQ(s.Nodes.size(), 4u);
  EXPECT_EQ(s.Nodes[0].Pub, "112233");
  EXPECT_EQ(s.Nodes[3].Pub, "ccddee");
  EXPECT_EQ(get(s, "aa0001")->Frames, 2);
  EXPECT_EQ(m.NodeName("bb0002"), "rpt");
  EXPECT_EQ(m.NodeName("nope00"), "");
  // The contact arrived with position 0,0, which means no position; the next frame brings a real
  // one.
  EXPECT_FALSE(m.PositionOf("aa0001"));
  feed(mf::Contact({a, advTypeSensor, "buoy", 3, 4, 0x8A}));
  auto pos = m.PositionOf("aa0001");
  ASSERT_TRUE(pos);
  EXPECT_DOUBLE_EQ(pos->Lon, 4);
  EXPECT_EQ(pos->AdvType, advTypeSensor);
}

TEST_F(ModelTest, IgnoredNodesStayOut) {
  feed(mf::Contact({a, 2, "a", 1, 1, 3}));
  feed(mf::Contact({b, 2, "b", 1, 1, 3}));
  // Removes the node that already exists and also keeps later frames from creating it again.
  m.Ignore("aa0001");
  EXPECT_TRUE(m.IsIgnored("aa0001"));
  const std::size_t logBefore = m.Snapshot().Log.size();
  feed(mf::Advert(a));
  feed(mf::Telemetry(a, mf::LppTemp(3)));
  feed(mf::Contact({a, 2, "a", 1, 1, 0x8A}));
  auto s = m.Snapshot();
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].Pub, "bb0002");
  // The three frames of the ignored node change no node but are still logged.
  EXPECT_EQ(s.Log.size(), logBefore + 3);
  EXPECT_EQ(m.NodeName("aa0001"), "");
  ASSERT_EQ(m.PollTargets().size(), 1u);
  // The order stays consistent after the removal.
  feed(mf::Advert(mf::KeyOf(9, 9, 9)));
  s = m.Snapshot();
  ASSERT_EQ(s.Nodes.size(), 2u);
  EXPECT_EQ(s.Nodes[1].Pub, "090909");
  feed(mf::Advert(b));
  // The node moved up when the one before it was removed; an advert for it must still find the
  // same entry.
  EXPECT_EQ(get(m.Snapshot(), "bb0002")->LastSeen, now);
}

TEST_F(ModelTest, LogKeepsTheNewestMaxLog) {
  // Stamps run from 1001 to 1601, one more than the log holds. The last frame has i = 600, whose
  // low byte is 0x58.
  for (int i = 0; i < 601; ++i) feed(B({0x42, i & 0xFF}));
  auto s = m.Snapshot();
  ASSERT_EQ(s.Log.size(), 600u);
  EXPECT_EQ(s.Log.front()->At, 1002);  // the first entry (1001) is gone
  EXPECT_EQ(s.Log.back()->At, now);
  // A code without a name is shown as its hex value.
  EXPECT_EQ(s.Log.back()->Type, "0x42");
  EXPECT_EQ(s.Log.back()->Hex, "42 58");
  m.SetSource("serial /dev/ttyUSB0");
  EXPECT_EQ(m.SourceStr(), "serial /dev/ttyUSB0");
}

// Ingest on one thread while another takes snapshots: every snapshot is consistent (order and
// table agree, the log is bounded), and nothing races (run under the sanitizers).
TEST(ModelThreads, IngestAndSnapshotConcurrently) {
  Model m(50);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      // Cycles through 97 keys, so frames keep hitting existing nodes as well as creating new
      // ones.
      const auto k = mf::KeyOf(static_cast<std::uint8_t>(i % 97), 1, 2);
      m.Ingest(DecodeFrame(i % 3 == 0 ? mf::Contact({k, 4, "n", 1, 2, 0x8A})
                                      : mf::Telemetry(k, mf::LppTemp(i % 40)),
                           i + 1));
      // Happens at i = 0, 500, 1000, 1500, 2000 and 2500, which give the different remainders 0,
      // 15, 30, 45, 60 and 75: six keys in all.
      if (i % 500 == 0) m.Ignore(prefixHex(k.data()));
    }
    done = true;
  });
  std::size_t snapshots = 0;
  std::int64_t lastAt = 0;
  // The second condition forces at least one snapshot even if the writer is done before this
  // thread gets going.
  while (!done || snapshots == 0) {
    auto s = m.Snapshot();
    ++snapshots;
    ASSERT_LE(s.Log.size(), 50u);
    // The writer stamps its frames 1, 2, 3 and so on, so a repeated or swapped entry breaks the
    // strict order.
    for (std::size_t i = 1; i < s.Log.size(); ++i) ASSERT_LT(s.Log[i - 1]->At, s.Log[i]->At);
    if (!s.Log.empty()) {
      // A later snapshot may show the same newest entry but not an older one.
      ASSERT_GE(s.Log.back()->At, lastAt);
      lastAt = s.Log.back()->At;
    }
    std::set<std::string> seen;
    for (const auto& n : s.Nodes) {
      // A name seen twice would mean that the order still lists a removed node or lists one twice.
      ASSERT_TRUE(seen.insert(n.Pub).second) << n.Pub;
    }
    (void)m.PollTargets();
  }
  // Only after the join is the content fixed, so the exact counts can be checked.
  writer.join();
  auto s = m.Snapshot();
  EXPECT_EQ(s.Log.back()->At, 3000);
  EXPECT_EQ(s.Nodes.size(), 97u - 6u);  // six keys were ignored on the way
  for (const auto& n : s.Nodes) EXPECT_FALSE(m.IsIgnored(n.Pub));
}

}  // namespace
}  // namespace quibo::sensormesh
