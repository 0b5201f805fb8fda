// The interface report: flags text, loopback filtering, null lists and the exact JSON.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <map>
#include <string>
#include <vector>

#include "protocol/interfaces.h"
#include "protocol/status.h"

namespace quibo::protocol::json_payloads_test {
namespace {

// Gives the serialized bytes as text for comparison. A failed result is recorded as a non-fatal
// failure and yields an empty string, so the caller's own comparison goes on without reading a
// value that isn't there.
std::string Json(const Result<Bytes>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? std::string(r->begin(), r->end()) : std::string();
}

// Names are joined with "|" in ascending bit order, however the mask was put together: Running |
// Up still reads "up|running". Bits above the six named ones are dropped, so bit 31 with Broadcast
// gives just "broadcast". A mask with no named bit, whether 0 or only bit 6, gives "0" and not an
// empty string.
TEST(InterfaceFlagsText, NamesSetFlagsInBitOrder) {
  const struct {
    std::uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "0"},
      {InterfaceUp, "up"},
      {InterfaceBroadcast, "broadcast"},
      {InterfaceLoopback, "loopback"},
      {InterfacePointToPoint, "pointtopoint"},
      {InterfaceMulticast, "multicast"},
      {InterfaceRunning, "running"},
      {InterfaceUp | InterfaceMulticast | InterfaceRunning, "up|multicast|running"},
      {InterfaceRunning | InterfaceUp, "up|running"},
      {0x3F, "up|broadcast|loopback|pointtopoint|multicast|running"},
      {1u << 6, "0"},
      {(1u << 31) | InterfaceBroadcast, "broadcast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(InterfaceFlagsText(c.flags), c.want);
  }
}

// The whole text is compared, so key order, the absence of spaces and null in place of an empty
// list are all part of the format. The largest 64-bit timestamp must keep all its digits; passing
// it through a double would round it.
TEST(SerializeProxyStatus, WritesExactText) {
  const struct {
    const char* name;
    ProxyStatusPayload p;
    const char* want;
  } cases[] = {
      {"no interfaces is null", {{}, 1'700'000'000}, R"({"interfaces":null,"timestamp":1700000000})"},
      {"negative timestamp", {{}, -1}, R"({"interfaces":null,"timestamp":-1})"},
      {"interface without addresses",
       {{{"wlan0", "0", 0, {}}}, 5},
       R"({"interfaces":[{"name":"wlan0","flags":"0","mtu":0,"addresses":null}],"timestamp":5})"},
      {"two interfaces in order",
       {{{"eth0", "up|broadcast|multicast|running", 1500, {"192.168.1.20/24", "fe80::1/64"}},
         {"tun0", "up|pointtopoint|running", 1400, {"10.8.0.2/32"}}},
        9'223'372'036'854'775'807},
       R"({"interfaces":[{"name":"eth0","flags":"up|broadcast|multicast|running","mtu":1500,)"
       R"("addresses":["192.168.1.20/24","fe80::1/64"]},{"name":"tun0","flags":)"
       R"("up|pointtopoint|running","mtu":1400,"addresses":["10.8.0.2/32"]}],)"
       R"("timestamp":9223372036854775807})"},
      {"names are escaped",
       {{{"Wi-Fi \"2\"", "up", 1500, {}}}, 0},
       R"({"interfaces":[{"name":"Wi-Fi \"2\"","flags":"up","mtu":1500,"addresses":null}],)"
       R"("timestamp":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(SerializeProxyStatus(c.p)), c.want);
  }
}

// Up and Running are here only to make the "lo" rows realistic. The Loopback bit alone decides the
// exclusion, as the "odd" row shows without either of them.
constexpr std::uint32_t kLoopbackFlags = InterfaceUp | InterfaceLoopback | InterfaceRunning;

// Builds the payload and serializes it, so each row states the final JSON. Filtering goes by flag
// and not by name or state: "dummy0" is kept although no flag is set.
TEST(BuildProxyStatusPayload, ReportsNonLoopbackInterfacesInOrder) {
  const struct {
    const char* name;
    // Each entry gives name, flags, MTU, addresses with their prefix lengths, and whether the
    // addresses could be read. If that last value is false, the address list is discarded and
    // reported as null. A prefix length of -1 means unknown and adds no suffix, while 0 is a real
    // length and gives "/0".
    std::vector<HostInterface> in;
    const char* want;
  } cases[] = {
      {"nothing listed", {}, R"({"interfaces":null,"timestamp":1700000000})"},
      {"only loopback", {{"lo", kLoopbackFlags, 65536, {{"127.0.0.1", 8}, {"::1", 128}}, true}},
       R"({"interfaces":null,"timestamp":1700000000})"},
      {"loopback left out, order kept",
       {{"eth1", InterfaceUp | InterfaceMulticast | InterfaceRunning, 1500, {{"10.0.0.5", 8}}, true},
        {"lo", kLoopbackFlags, 65536, {{"127.0.0.1", 8}}, true},
        {"dummy0", 0, 1500, {}, true},
        {"eth0", InterfaceUp | InterfaceBroadcast, 9000, {{"192.168.1.20", 24}, {"fe80::1", 64}}, true}},
       R"({"interfaces":[{"name":"eth1","flags":"up|multicast|running","mtu":1500,)"
       R"("addresses":["10.0.0.5/8"]},{"name":"dummy0","flags":"0","mtu":1500,"addresses":null},)"
       R"({"name":"eth0","flags":"up|broadcast","mtu":9000,)"
       R"("addresses":["192.168.1.20/24","fe80::1/64"]}],"timestamp":1700000000})"},
      {"a loopback flag among others still excludes",
       {{"odd", InterfaceLoopback | InterfaceMulticast, 1500, {{"10.1.1.1", 24}}, true}},
       R"({"interfaces":null,"timestamp":1700000000})"},
      {"unreadable addresses are null even when some were listed",
       {{"eth0", InterfaceUp, 1500, {{"192.168.1.20", 24}}, false}},
       R"({"interfaces":[{"name":"eth0","flags":"up","mtu":1500,"addresses":null}],)"
       R"("timestamp":1700000000})"},
      {"unknown prefix length gives the bare address",
       {{"ppp0", InterfaceUp | InterfacePointToPoint, 1492, {{"100.64.0.1", -1}, {"100.64.0.2", 0}}, true}},
       R"({"interfaces":[{"name":"ppp0","flags":"up|pointtopoint","mtu":1492,)"
       R"("addresses":["100.64.0.1","100.64.0.2/0"]}],"timestamp":1700000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(SerializeProxyStatus(BuildProxyStatusPayload(c.in, 1'700'000'000))), c.want);
  }
}

// The kernel's own view of the interfaces: names, MTUs and the flags it stores itself.
TEST(ListHostInterfaces, AgreesWithTheKernel) {
#ifndef Q_OS_LINUX
  GTEST_SKIP() << "reads /sys/class/net";
#else
  Result<std::vector<HostInterface>> listed = ListHostInterfaces();
  // Has to stop the test on failure, because the list is dereferenced further down.
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();

  struct Kernel {
    int mtu;
    std::uint32_t flags;
  };
  std::map<std::string, Kernel> kernel;
  const QDir net("/sys/class/net");
  for (const QString& name : net.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
    // Reads one attribute of the interface and strips the newline that sysfs puts after it. If the
    // file can't be opened, the failure is recorded and the empty text parses as 0.
    auto read = [&](const char* file) {
      QFile f(net.filePath(name + "/" + file));
      EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
      return QString::fromLatin1(f.readAll()).trimmed();
    };
    // The file holds hexadecimal text, and base 16 accepts its 0x prefix. For example, 0x1003 has
    // bits 0x1, 0x2 and 0x1000, which become Up, Broadcast and Multicast below.
    const uint iff = read("flags").toUInt(nullptr, 16);
    std::uint32_t flags = 0;
    if (iff & 0x1) flags |= InterfaceUp;
    if (iff & 0x2) flags |= InterfaceBroadcast;
    if (iff & 0x8) flags |= InterfaceLoopback;
    if (iff & 0x10) flags |= InterfacePointToPoint;
    if (iff & 0x1000) flags |= InterfaceMulticast;
    kernel[name.toStdString()] = Kernel{read("mtu").toInt(), flags};
  }
  ASSERT_FALSE(kernel.empty());

  std::map<std::string, Kernel> got;
  bool saw_loopback = false;
  for (const HostInterface& h : *listed) {
    SCOPED_TRACE(h.Name);
    // Running is derived from the link state, not stored with the other flags.
    got[h.Name] = Kernel{h.MTU, h.Flags & ~InterfaceRunning};
    saw_loopback |= (h.Flags & InterfaceLoopback) != 0;
    for (const HostAddress& a : h.Addresses) {
      // An IPv6 zone such as "%eth0" must not be left in the address, since the report puts the
      // prefix length straight after it.
      EXPECT_EQ(a.IP.find('%'), std::string::npos) << a.IP;
      EXPECT_GE(a.PrefixLength, 0) << a.IP;
    }
  }
  EXPECT_TRUE(saw_loopback);
  // Equal sizes, together with every kernel name being found below, rule out extra interfaces on
  // either side.
  ASSERT_EQ(got.size(), kernel.size());
  for (const auto& [name, k] : kernel) {
    SCOPED_TRACE(name);
    // Checked before indexing, because operator[] would insert an empty entry for a missing name.
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got[name].mtu, k.mtu);
    EXPECT_EQ(got[name].flags, k.flags);
  }

  // The report built from the real list never carries the loopback interface.
  const std::string report = Json(SerializeProxyStatus(BuildProxyStatusPayload(*listed, 1)));
  for (const HostInterface& h : *listed) {
    if (h.Flags & InterfaceLoopback) {
      // The key and both quotes are part of the search, so "lo" can't match a longer name that
      // merely starts with it.
      EXPECT_EQ(report.find("\"name\":\"" + h.Name + "\""), std::string::npos) << report;
    }
  }
#endif
}

}  // namespace
}  // namespace quibo::protocol::json_payloads_test
