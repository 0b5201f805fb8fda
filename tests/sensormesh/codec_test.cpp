/*
 * Checks the path from raw serial bytes to readable frames: the deframer cuts payloads out of a
 * stream, the decoder adds type, time and a one-line summary, and record parsers read single
 * fields. Payloads come mostly from shared builders, with hand-written bytes for truncated or odd
 * input. Much of the weight lies on what happens when data is short: a parser returns nothing or
 * default fields, and a summary falls back to hex, rather than failing.
 */
#include "sensormesh/codec.h"

#include <gtest/gtest.h>

#include "support/mesh_frames.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;

using mf::B;

TEST(Deframer, SkipsNoiseSplitsAndOrdersFrames) {
  FakeClock clock;
  Deframer d(clock);
  const Bytes a = mf::Wire(B({0x00}));
  const Bytes b = mf::Wire(mf::Battery(3900));
  // Three bytes that must be skipped. 0x3C is the marker of the opposite direction and must not
  // open a frame here.
  Bytes stream = B({'x', 0x3C, 0xFF});
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());

  // Byte by byte: each frame comes back on the call that delivers its last byte.
  std::vector<Frame> got;
  // Index of the stream byte whose delivery completed each frame.
  std::vector<std::size_t> doneAt;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    for (auto& f : d.Push(ByteView(&stream[i], 1))) {
      got.push_back(std::move(f));
      doneAt.push_back(i);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  // Three noise bytes, then a frame of three header bytes and one payload byte: the last byte is
  // at index 3 + 4 - 1 = 6.
  EXPECT_EQ(doneAt[0], 3 + a.size() - 1);
  EXPECT_EQ(doneAt[1], stream.size() - 1);
  EXPECT_EQ(got[0].Type, pktOK);
  EXPECT_EQ(got[0].Summary, "OK");
  EXPECT_EQ(got[1].Payload, mf::Battery(3900));
  EXPECT_EQ(got[1].Summary, "BATTERY 3900mV");
  // The clock moves 1 ms per byte and the stream ends with this frame, so its stamp equals the
  // current time.
  EXPECT_EQ(got[1].At, clock.WallNanos());  // stamped when completed

  // All at once: the same frames in order.
  Deframer whole(clock);
  auto all = whole.Push(stream);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Payload, got[0].Payload);
  EXPECT_EQ(all[1].Payload, got[1].Payload);
}

// Lengths from 1 to 176 are accepted; 0 and anything above are refused.
TEST(Deframer, LengthLimitsAndResyncInsideRejectedBody) {
  const struct {
    std::size_t len;
    bool accepted;
  } cases[] = {{1, true}, {176, true}, {177, false}, {0, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    Deframer d(SystemClock());
    // The length is sent low byte first: 177 becomes B1 00.
    Bytes s{'>', static_cast<std::uint8_t>(c.len & 0xFF), static_cast<std::uint8_t>(c.len >> 8)};
    // The filler is never '>', so a refused body cannot start a frame of its own. For 177 the
    // whole body is sent, so getting no frame means refusal and not waiting for more bytes.
    s.resize(s.size() + std::min<std::size_t>(c.len, 200), 0x42);
    EXPECT_EQ(d.Push(s).size(), c.accepted ? 1u : 0u) << c.len;
  }
  // A '>' in the body of a rejected frame starts the next frame.
  Deframer d(SystemClock());
  // If the deframer skipped the announced 177 bytes, the inner frame would be lost with them. It
  // has to resume the search right behind the refused header, passing over 1 and 2.
  Bytes s = B({'>', 177, 0, 1, 2});
  const Bytes inner = mf::Wire(B({0x42, 0x01}));
  s.insert(s.end(), inner.begin(), inner.end());
  auto f = d.Push(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Summary, "0x42 01");
}

TEST(Deframer, FrameOwnsItsPayload) {
  Deframer d(SystemClock());
  Bytes s = mf::Wire(B({0x80, 1, 2, 3}));
  auto f = d.Push(s);
  // Overwriting the input after the push would show up in a payload that was only a view of it.
  std::fill(s.begin(), s.end(), 0);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Payload, B({0x80, 1, 2, 3}));
}

TEST(Summary, Table) {
  const auto key = mf::KeyOf(0xa1, 0xb2, 0xc3);
  mf::SelfInfoSpec si;
  si.key = key;
  si.name = "gw \"one\"";
  si.lat = 52.5;
  si.lon = -1.25;
  Bytes self57 = mf::SelfInfo(si);
  // Cuts the record inside its fixed part, which must give the "(short)" text and no half-read
  // fields.
  self57.resize(57);
  // Ten bytes after the type, two more than a hex summary shows, so the ellipsis appears.
  Bytes ten = B({0x80});
  for (int i = 1; i <= 10; ++i) ten.push_back(static_cast<std::uint8_t>(i));
  // Values are scaled on the way to text: battery bytes 3C 0F are 0x0F3C = 3900 mV, a raw SNR of
  // -6 is in quarters and gives -1.5, wave height 1234 gives 1.23 m and period 85 gives 8.5 s. A
  // period of 0 is not printed. Temperature, pressure and humidity missing from telemetry print as
  // zero. A position without a fix record counts as valid, while a fix record saying no prints
  // "nofix". Bodies too short to parse print the type name and hex.
  const struct {
    Bytes p;
    std::string want;
  } cases[] = {
      {B({0}), "OK"},
      {B({1}), "ERROR"},
      {B({1, 7}), "ERROR code=7"},
      {mf::SelfInfo(si),
       "SELF_INFO name=\"gw \\\"one\\\"\" pub=a1b2c3 lat=52.50000 lon=-1.25000 869.525MHz BW250kHz "
       "SF11 CR5 22dBm"},
      {self57, "SELF_INFO (short)"},
      {mf::Contact({key, 2, "rpt", 1.5, 2.25, 3}),
       "CONTACT pub=a1b2c3 name=\"rpt\" lat=1.50000 lon=2.25000"},
      {mf::Contact({key, 4, "buoy", 0, 0, 0x8A}),
       "NEW_ADVERT pub=a1b2c3 name=\"buoy\" lat=0.00000 lon=0.00000"},
      {B({3, 1, 2}), "CONTACT pub=000000 name=\"\" lat=0.00000 lon=0.00000"},
      {mf::DeviceInfo(9, "Heltec V3", "12 Jan 2026", "v1.9"),
       "DEVICE_INFO fw=9 model=\"Heltec V3\" build=\"12 Jan 2026\""},
      {mf::DeviceInfo(2, "", "", ""), "DEVICE_INFO fw=2 model=\"\" build=\"\""},
      {B({12, 0x3C, 0x0F}), "BATTERY 3900mV"},
      {B({12, 0x3C}), "BATTERY 3c"},
      {B({0x42, 0x01}), "0x42 01"},
      {B({7, 1, 2, 3}), "CONTACT_MSG 01 02 03"},
      {ten, "ADVERT 01 02 03 04 05 06 07 08 \u2026"},
      {B({0x80, 1, 2, 3}), "ADVERT 01 02 03"},
      {mf::ChannelData(3, -6, 0x1234, B({1, 104, 80})),
       "CHANNEL_DATA ch=3 snr=-1.5 type=0x1234 len=3"},
      {B({27, 0, 0, 0, 3, 0, 0, 0}), "CHANNEL_DATA "
                                      "00 00 00 03 00 00 00"},
      {mf::Telemetry(key, mf::Cat({mf::LppTemp(21.5), mf::LppPress(1013.2), mf::LppHum(40)})),
       "TELEMETRY pub=a1b2c3 temp=21.5C press=1013.2hPa hum=40% gps=false(0.00000,0.00000)"},
      {mf::Telemetry(key, mf::Cat({mf::LppGPSHP(10.5, 20.25), mf::LppFix(false, 2),
                                   mf::LppU16(139, 1234), mf::LppU16(144, 85)})),
       "TELEMETRY pub=a1b2c3 temp=0.0C press=0.0hPa hum=0% gps=nofix Hs=1.23m Tp=8.5s"},
      {mf::Telemetry(key, mf::Cat({mf::LppGPSHP(10.5, 20.25), mf::LppU16(144, 0)})),
       "TELEMETRY pub=a1b2c3 temp=0.0C press=0.0hPa hum=0% gps=true(10.50000,20.25000)"},
      {B({0x8B, 0, 1, 2, 3}), "TELEMETRY 00 01 02 03"},
      {B({0x8B, 0, 1, 2, 3, 4, 5, 6, 1, 0}), "TELEMETRY 00 01 02 03 04 05 06 01 00"},
  };
  // The payload in hex names the failing row.
  for (const auto& c : cases) EXPECT_EQ(decodeSummary(c.p), c.want) << hexShort(c.p, 200);
}

// A type without a name prints as two upper-case hex digits, so it stays readable in a summary.
TEST(PktName, KnownAndUnknown) {
  EXPECT_EQ(pktName(0x8B), "TELEMETRY");
  EXPECT_EQ(pktName(0x85), "LOGIN_OK");
  EXPECT_EQ(pktName(27), "CHANNEL_DATA");
  EXPECT_EQ(pktName(0x42), "0x42");
  EXPECT_EQ(pktName(0xfe), "0xFE");
}

TEST(Text, CstrAndHexShort) {
  // The explicit length of 11 keeps the text behind the NUL in the input; a plain literal would
  // stop there. The result is cut at the NUL first and then trimmed.
  EXPECT_EQ(cstr(AsBytes(std::string_view("  node\0junk", 11))), "node");
  EXPECT_EQ(cstr(AsBytes("    ")), "");
  EXPECT_EQ(cstr(AsBytes("abc")), "abc");
  EXPECT_EQ(hexShort(B({1, 2, 3}), 8), "01 02 03");
  EXPECT_EQ(hexShort(B({}), 8), "");
  // With a limit of 0 the ellipsis still tells that data was left out, whereas empty input gives
  // an empty string.
  EXPECT_EQ(hexShort(B({1, 2}), 0), "\u2026");
}

TEST(Records, SelfInfoDeviceInfoContactChannelData) {
  const auto key = mf::KeyOf(1, 2, 3);
  mf::SelfInfoSpec spec;
  spec.key = key;
  spec.name = "";
  // A negative power checks that the byte is read as signed; unsigned it would come out as 253.
  spec.txPower = -3;
  auto si = ParseSelfInfo(mf::SelfInfo(spec));
  ASSERT_TRUE(si.has_value());
  EXPECT_EQ(si->Name, "");
  EXPECT_EQ(si->PowerDBM, -3);
  EXPECT_EQ(si->PubPrefix(), "010203");
  EXPECT_DOUBLE_EQ(si->FreqMHz, 869.525);
  EXPECT_DOUBLE_EQ(si->BWkHz, 250);

  auto di = ParseDeviceInfo(mf::DeviceInfo(9, "M", "B", "V"));
  EXPECT_EQ(di.MaxContacts, 350);
  EXPECT_EQ(di.MaxChannels, 8);
  EXPECT_EQ(di.Ver, "V");
  Bytes cut = mf::DeviceInfo(9, "M", "B", "V");
  // At 79 bytes the text fields no longer fit, so the model is left empty, but the firmware
  // version near the start is still read.
  cut.resize(79);
  di = ParseDeviceInfo(cut);
  EXPECT_EQ(di.FwVer, 9);
  EXPECT_EQ(di.Model, "");
  EXPECT_EQ(ParseDeviceInfo(B({13})).FwVer, 0);

  // Fields are found from both ends: a record without the path bytes still reads.
  Bytes full = mf::Contact({key, 4, "buoy", -33.5, 151.25, 3});
  // Leaves out bytes 36 to 99, the 64 path bytes. The key and type are counted from the start, and
  // the name and position from the end, so both layouts must give the same values.
  Bytes noPath(full.begin(), full.begin() + 36);
  noPath.insert(noPath.end(), full.begin() + 100, full.end());
  for (const Bytes& p : {full, noPath}) {
    auto c = ParseContact(p);
    EXPECT_TRUE(c.HasKey);
    EXPECT_EQ(c.Type, 4);
    EXPECT_EQ(c.Name, "buoy");
    EXPECT_DOUBLE_EQ(c.Lat, -33.5);
    EXPECT_DOUBLE_EQ(c.Lon, 151.25);
  }
  // Two key bytes are not a key: the flag stays false and the prefix prints as zeros.
  auto shortC = ParseContact(B({3, 9, 9}));
  EXPECT_FALSE(shortC.HasKey);
  EXPECT_EQ(shortC.PubPrefix(), "000000");

  // Eight bytes end just before the length byte at offset 8, so there is no record at all.
  EXPECT_FALSE(ParseChannelData(B({27, 0, 0, 0, 0, 0, 0, 0})).has_value());
  // Raw SNR 8 is 2.0 and 34 12 is type 0x1234. The announced 5 bytes are not there, so the payload
  // is dropped as a whole, while the other fields stay valid.
  auto cd = ParseChannelData(B({27, 8, 0, 0, 2, 0, 0x34, 0x12, 5, 1, 2}));  // k=5 but 2 bytes
  ASSERT_TRUE(cd.has_value());
  EXPECT_DOUBLE_EQ(cd->SNR, 2);
  EXPECT_EQ(cd->DataType, 0x1234);
  EXPECT_TRUE(cd->Payload.empty());
}

TEST(AdvertLocation, FromNewAdvertOrLookup) {
  const auto key = mf::KeyOf(0xaa, 0xbb, 0xcc);
  auto frame = [](Bytes p) { return DecodeFrame(std::move(p), 5); };
  // Knows a single node, with type 4 and a position unlike the one in the advert, so the checks
  // can tell which source was used.
  PositionLookup known = [](const std::string& pub) -> std::optional<KnownPosition> {
    if (pub == "aabbcc") return KnownPosition{1, 2, 4};
    return std::nullopt;
  };
  // An advert carrying its own position wins over the lookup: latitude 10 and type 2, not 1 and 4.
  auto fix = AdvertLocation(frame(mf::Contact({key, 2, "r", 10, 20, 0x8A})), known);
  ASSERT_TRUE(fix.has_value());
  EXPECT_EQ(fix->Pub, "aabbcc");
  EXPECT_EQ(fix->AdvType, 2);
  EXPECT_DOUBLE_EQ(fix->Lat, 10);

  // Position 0,0 stands for "not set" and gives no fix. In the next check the same kind of record
  // under code 3 is a stored contact and not a fresh advert, so its position is not used either.
  EXPECT_FALSE(ContactFix(frame(mf::Contact({key, 2, "r", 0, 0, 0x8A}))).has_value());
  EXPECT_FALSE(ContactFix(frame(mf::Contact({key, 2, "r", 10, 20, 3}))).has_value());

  // A bare advert holds only the key, so position and type come from the lookup. An unknown key, a
  // null lookup or a key cut to two bytes each give no location.
  fix = AdvertLocation(frame(mf::Advert(key)), known);
  ASSERT_TRUE(fix.has_value());
  EXPECT_EQ(fix->AdvType, 4);
  EXPECT_FALSE(AdvertLocation(frame(mf::Advert(mf::KeyOf(1, 1, 1))), known).has_value());
  EXPECT_FALSE(AdvertLocation(frame(mf::Advert(key)), nullptr).has_value());
  EXPECT_FALSE(AdvertLocation(frame(B({0x80, 0xaa, 0xbb})), known).has_value());
}

// The timestamp is the caller's value, unchanged, and the type is the payload's first byte.
TEST(DecodeFrame, WholePayload) {
  auto f = DecodeFrame(mf::Battery(4100), 77);
  EXPECT_EQ(f.At, 77);
  EXPECT_EQ(f.Type, 12);
  EXPECT_EQ(f.Summary, "BATTERY 4100mV");
}

}  // namespace
}  // namespace quibo::sensormesh
