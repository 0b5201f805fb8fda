/*
 * Turns the radio's bytes into frames and reads fields out of their payloads. Deframer keeps its
 * parse state between calls, so a frame may be split across chunks at whatever byte; a finished
 * payload is summarised and moved into a Frame. DecodeFrame does the same for a payload that
 * arrives whole. The record parsers check lengths before they read, and count offsets with the
 * code byte at index 0.
 */
#include "sensormesh/codec.h"

#include <algorithm>
#include <cstring>

#include "clilog/format.h"
#include "sensormesh/telemetry.h"

namespace quibo::sensormesh {
namespace {

using clilog::Format;

const char kHex[] = "0123456789abcdef";

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && isSpace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && isSpace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string_view slice(ByteView p, std::size_t from, std::size_t to) {
  return AsText(p.subspan(from, to - from));
}

std::string contactSummary(const char* name, ByteView p) {
  const Contact c = ParseContact(p);
  return Format("%s pub=%s name=%q lat=%.5f lon=%.5f", name, c.PubPrefix(), c.Name, c.Lat, c.Lon);
}

// Sensor data starts at byte 8; a shorter or undecodable payload falls back to hex. The pub bytes
// sit at 2 to 4, which exist whenever t is set.
std::string telemetrySummary(ByteView p) {
  std::optional<SensorTelemetry> t;
  if (p.size() >= 8) t = DecodeSensorTelemetry(p.subspan(8));
  if (!t) return "TELEMETRY " + hexShort(p.subspan(1), 16);
  std::string gps = Format("gps=%v(%.5f,%.5f)", t->HasGPS, t->Lat, t->Lon);
  // A status that reports no valid fix replaces the coordinates, which would otherwise be printed
  // as a position.
  if (t->HasStatus && !t->FixValid) gps = "gps=nofix";
  std::string s = Format("TELEMETRY pub=%x temp=%.1fC press=%.1fhPa hum=%.0f%% %s",
                         slice(p, 2, 5), t->Temp, t->Press, t->Hum, gps);
  if (t->HasWaveHeight) s += Format(" Hs=%.2fm", t->SigWaveHeightMm / 1000.0);
  if (t->HasPeak && t->PeakPeriodDs != 0) s += Format(" Tp=%.1fs", t->PeakPeriodDs / 10.0);
  return s;
}

std::string defaultSummary(ByteView p) { return pktName(p[0]) + " " + hexShort(p.subspan(1), 16); }

// Signed millionths of a degree: 52520000 gives 52.52.
double fixed6(const std::uint8_t* p) { return i32(p) / 1000000.0; }

}  // namespace

Deframer NewDeframer() { return Deframer(SystemClock()); }

std::vector<Frame> Deframer::Push(ByteView in) {
  std::vector<Frame> out;
  PushInto(in, out);
  return out;
}

// For example, 3E 03 00 0C 74 0E gives want_ = 3 and the payload 0C 74 0E, summarised as BATTERY
// 3700mV. Frames are appended to out, and an unfinished one stays in state_, want_ and buf_ for
// the next call.
void Deframer::PushInto(ByteView in, std::vector<Frame>& out) {
  // Frames completed by one chunk share its completion time: the clock is read once per call.
  std::int64_t now = 0;
  bool haveNow = false;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    switch (state_) {
      case stIdle: {
        // Bytes before a start byte are skipped as noise; with no start byte the rest of the chunk
        // is dropped.
        const auto* at = static_cast<const std::uint8_t*>(std::memchr(in.data() + i, FrameStartIn, n - i));
        if (at == nullptr) return;
        i = static_cast<std::size_t>(at - in.data()) + 1;
        state_ = stLenLo;
        break;
      }
      case stLenLo:
        want_ = in[i++];
        state_ = stLenHi;
        break;
      case stLenHi:
        want_ = static_cast<std::uint16_t>(want_ | (in[i++] << 8));
        buf_.clear();
        // A zero length leaves no code byte to read, and one above maxFrameSize is taken as a
        // false start. Either way the search resumes after the length bytes.
        if (want_ == 0 || want_ > maxFrameSize) {
          state_ = stIdle;
        } else {
          buf_.reserve(want_);  // the frame's own payload: collected in place, moved out whole
          state_ = stBody;
        }
        break;
      case stBody: {
        // Take as much of the body as this chunk holds in one copy.
        const std::size_t take = std::min<std::size_t>(want_ - buf_.size(), n - i);
        buf_.insert(buf_.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                    in.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        if (buf_.size() == want_) {
          if (!haveNow) {
            now = clock_->WallNanos();
            haveNow = true;
          }
          Frame f;
          f.At = now;
          f.Type = buf_[0];
          if (summaries_) f.Summary = decodeSummary(buf_);
          f.Payload = std::move(buf_);
          // A moved-from vector has an unspecified value, so the next frame gets a fresh buffer.
          buf_ = Bytes();
          out.push_back(std::move(f));
          state_ = stIdle;
        }
        break;
      }
    }
  }
}

Frame DecodeFrame(Bytes p, std::int64_t at) {
  Frame f;
  f.At = at;
  f.Type = p[0];
  f.Summary = decodeSummary(p);
  f.Payload = std::move(p);
  return f;
}

// Unlisted codes come out as hex, so 11 gives 0x0B.
std::string pktName(std::uint8_t code) {
  switch (code) {
    case pktOK: return "OK";
    case pktError: return "ERROR";
    case pktContactStart: return "CONTACT_START";
    case pktContact: return "CONTACT";
    case pktContactEnd: return "CONTACT_END";
    case pktSelfInfo: return "SELF_INFO";
    case pktMsgSent: return "MSG_SENT";
    case pktContactMsgRecv: return "CONTACT_MSG";
    case pktChannelMsgRecv: return "CHANNEL_MSG";
    case pktCurrentTime: return "CURRENT_TIME";
    case pktNoMoreMsgs: return "NO_MORE_MSGS";
    case pktBattery: return "BATTERY";
    case pktDeviceInfo: return "DEVICE_INFO";
    case pktContactMsgRecvV3: return "CONTACT_MSG_V3";
    case pktChannelMsgRecvV3: return "CHANNEL_MSG_V3";
    case pktChannelInfo: return "CHANNEL_INFO";
    case pktChannelDataRecv: return "CHANNEL_DATA";
    case pktAdvertisement: return "ADVERT";
    case pktAck: return "ACK";
    case pktMessagesWaiting: return "MSGS_WAITING";
    case pktLoginSuccess: return "LOGIN_OK";
    case pktLoginFail: return "LOGIN_FAIL";
    case pktLogData: return "LOG_DATA";
    case pktNewAdvert: return "NEW_ADVERT";
    case pktTelemetryResp: return "TELEMETRY";
    default: return Format("0x%02X", code);
  }
}

// d is empty when the payload is just the code byte, so ERROR and BATTERY check the size before
// indexing it. A short BATTERY or CHANNEL_DATA falls back to the hex line.
std::string decodeSummary(ByteView p) {
  const ByteView d = p.subspan(1);
  switch (p[0]) {
    case pktOK: return "OK";
    case pktError: return p.size() == 1 ? "ERROR" : Format("ERROR code=%d", d[0]);
    case pktContact: return contactSummary("CONTACT", p);
    case pktNewAdvert: return contactSummary("NEW_ADVERT", p);
    case pktSelfInfo: {
      const auto si = ParseSelfInfo(p);
      if (!si) return "SELF_INFO (short)";
      return Format("SELF_INFO name=%q pub=%s lat=%.5f lon=%.5f %0.3fMHz BW%gkHz SF%d CR%d %ddBm",
                    si->Name, si->PubPrefix(), si->Lat, si->Lon, si->FreqMHz, si->BWkHz, si->SF,
                    si->CR, si->PowerDBM);
    }
    case pktContactMsgRecv: case pktChannelMsgRecv: case pktContactMsgRecvV3:
    case pktChannelMsgRecvV3:
      return pktName(p[0]) + " " + hexShort(d, 12);
    case pktBattery:
      if (d.size() >= 2) return Format("BATTERY %dmV", u16(d.data()));
      return defaultSummary(p);
    case pktDeviceInfo: {
      const DeviceInfo di = ParseDeviceInfo(p);
      return Format("DEVICE_INFO fw=%d model=%q build=%q", di.FwVer, di.Model, di.Build);
    }
    case pktChannelDataRecv: {
      const auto cd = ParseChannelData(p);
      if (!cd) return defaultSummary(p);
      return Format("CHANNEL_DATA ch=%d snr=%.1f type=0x%04X len=%d", cd->Channel, cd->SNR,
                    cd->DataType, cd->Payload.size());
    }
    case pktAdvertisement: return "ADVERT " + hexShort(d, 8);
    case pktTelemetryResp: return telemetrySummary(p);
    default: return defaultSummary(p);
  }
}

std::string hexShort(ByteView b, std::size_t n) {
  const std::size_t k = std::min(n, b.size());
  std::string s;
  s.reserve(k * 3 + 4);
  for (std::size_t i = 0; i < k; ++i) {
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
    s += ' ';
  }
  if (b.size() > n) s += "\u2026";
  // Removes the space left after the last byte. Before an ellipsis the space stays: 0a 1b 2c with
  // n = 2 gives "0a 1b …".
  return trim(s);
}

// A fixed-width field may be filled to its end without a zero byte; then the whole view is used.
std::string cstr(ByteView b) {
  const auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
  return trim(AsText(b.first(static_cast<std::size_t>(end - b.begin()))));
}

std::string prefixHex(const std::uint8_t* b) {
  std::string s(6, '0');
  for (int i = 0; i < 3; ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}

// The first 58 bytes are fixed and the rest is the name, empty when nothing follows. Frequency and
// bandwidth are divided by 1000: 869525 reads as 869.525 MHz and 250000 as 250 kHz.
std::optional<SelfInfo> ParseSelfInfo(ByteView p) {
  if (p.size() < 58) return std::nullopt;
  SelfInfo si;
  si.AdvType = p[1];
  si.PowerDBM = static_cast<std::int8_t>(p[2]);
  std::copy_n(p.begin() + 4, 32, si.PubKey.begin());
  si.Lat = fixed6(&p[36]);
  si.Lon = fixed6(&p[40]);
  si.FreqMHz = u32(&p[48]) / 1000.0;
  si.BWkHz = u32(&p[52]) / 1000.0;
  si.SF = p[56];
  si.CR = p[57];
  si.Name = cstr(p.subspan(58));
  return si;
}

DeviceInfo ParseDeviceInfo(ByteView p) {
  DeviceInfo di;
  if (p.size() < 2) return di;
  di.FwVer = p[1];
  // Firmware below 3 or a short payload yields the version alone. The limit of 80 is where the
  // last field ends, 60 + 20.
  if (di.FwVer < 3 || p.size() < 80) return di;
  di.MaxContacts = p[2] * 2;
  di.MaxChannels = p[3];
  di.Build = cstr(p.subspan(8, 12));
  di.Model = cstr(p.subspan(20, 40));
  di.Ver = cstr(p.subspan(60, 20));
  return di;
}

// Fills in as much as the length allows. Name and position are counted from the end: with 148
// bytes the name is at 100 to 131, the latitude starts at 136 and the longitude at 140.
Contact ParseContact(ByteView p) {
  Contact c;
  const std::size_t n = p.size();
  if (n >= 33) {
    std::copy_n(p.begin() + 1, 32, c.PubKey.begin());
    c.HasKey = true;
  }
  if (n >= 34) c.Type = p[33];
  if (n >= 49) {
    c.Name = cstr(p.subspan(n - 48, 32));
    c.Lat = fixed6(&p[n - 12]);
    c.Lon = fixed6(&p[n - 8]);
  }
  return c;
}

std::optional<ChannelData> ParseChannelData(ByteView p) {
  if (p.size() < 9) return std::nullopt;
  ChannelData cd;
  // Signed quarter steps: 0xF6 is -10, which gives -2.5.
  cd.SNR = static_cast<std::int8_t>(p[1]) / 4.0;
  cd.Channel = p[4];
  cd.DataType = u16(&p[6]);
  const std::size_t k = p[8];
  // When the stated length exceeds what arrived, the payload stays empty while the header fields
  // are still returned. Bytes beyond the stated length are ignored.
  if (p.size() >= 9 + k) cd.Payload.assign(p.begin() + 9, p.begin() + 9 + static_cast<std::ptrdiff_t>(k));
  return cd;
}

std::optional<AdvertFix> ContactFix(const Frame& f) {
  if (f.Type != pktNewAdvert || f.Payload.empty()) return std::nullopt;
  const Contact c = ParseContact(f.Payload);
  // Zero for both coordinates stands for no position. A payload too short to hold one ends here
  // too, as its fields stay zero.
  if (c.Lat == 0 && c.Lon == 0) return std::nullopt;
  return AdvertFix{c.PubPrefix(), c.Lat, c.Lon, c.Type};
}

std::optional<AdvertFix> AdvertLocation(const Frame& f, const PositionLookup& posOf) {
  if (auto fix = ContactFix(f)) return fix;
  // Four bytes are the code plus the three that prefixHex reads; calling an empty posOf would
  // throw.
  if (f.Type != pktAdvertisement || f.Payload.size() < 4 || !posOf) return std::nullopt;
  const std::string key = prefixHex(&f.Payload[1]);
  const auto pos = posOf(key);
  if (!pos) return std::nullopt;
  return AdvertFix{key, pos->Lat, pos->Lon, pos->AdvType};
}

}  // namespace quibo::sensormesh
