#include "protocol/proofs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "support/tools.h"
#include "wire_hex.h"

namespace quibo::protocol {
namespace {

using testing::Concat;
using testing::FromHex;
using testing::Hex;
using testsupport::RunTool;

TEST(TunnelEnvelope, Layout) {
  const ByteView key = AsBytes("session-key");
  const Bytes reg = BuildTunnelRegisterEnvelope(key, RoleProxy, 0x01020304, 5);
  const Bytes tcp = BuildTCPTunnelConnectEnvelope(key, RoleProxy, 0x01020304, 5);
  ASSERT_EQ(reg.size(), TCPConnectPrefixLen);
  ASSERT_EQ(tcp.size(), TCPConnectPrefixLen);
  EXPECT_EQ(Hex(ByteView(reg).first(10)), "51420231010203040501");
  EXPECT_EQ(Hex(ByteView(tcp).first(10)), "51420232010203040501");
  // The type byte is outside the MAC: both carry the same 32 bytes.
  EXPECT_EQ(Hex(ByteView(reg).subspan(10)), Hex(ByteView(tcp).subspan(10)));
  // No time or nonce: the same inputs give the same envelope.
  EXPECT_EQ(BuildTunnelRegisterEnvelope(key, RoleProxy, 0x01020304, 5), reg);

  // The decoded envelope carries the role byte and MAC as its 33-byte payload.
  auto env = DecodeEnvelope(reg);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Type, TypeTunnelRegister);
  EXPECT_EQ(env->TunnelID, 5);
  EXPECT_EQ(env->Payload.size(), TunnelRegisterPayloadLen);
}

TEST(TunnelEnvelope, MACBindsRoleSessionTunnelAndKey) {
  const Bytes key = FromHex("00112233");
  const Bytes base = BuildTunnelRegisterEnvelope(key, RoleClient, 77, 9);
  auto mac = [](const Bytes& env) { return Hex(ByteView(env).subspan(10)); };
  EXPECT_NE(mac(base), mac(BuildTunnelRegisterEnvelope(key, RoleProxy, 77, 9)));
  EXPECT_NE(mac(base), mac(BuildTunnelRegisterEnvelope(key, RoleClient, 78, 9)));
  EXPECT_NE(mac(base), mac(BuildTunnelRegisterEnvelope(key, RoleClient, 77, 10)));
  EXPECT_NE(mac(base), mac(BuildTunnelRegisterEnvelope(FromHex("00112234"), RoleClient, 77, 9)));
}

TEST(OperatorIdentityEnvelope, Layout) {
  const Bytes key = FromHex("0a0b");
  auto empty = BuildOperatorIdentityEnvelope(key, 0xCAFEBABE, "");
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 43u);
  EXPECT_EQ(Hex(ByteView(*empty).first(11)), "51420233cafebabe000000");

  auto named = BuildOperatorIdentityEnvelope(key, 0xCAFEBABE, "op-7");
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 47u);
  EXPECT_EQ(Hex(ByteView(*named).first(15)), "51420233cafebabe000004" "6f702d37");
}

// The length field is 16-bit: a longer user id would wrap it and misframe the MAC.
TEST(OperatorIdentityEnvelope, RefusesUserIDOverSixteenBitLength) {
  const std::string longest(MaxOperatorUserIDLen, 'u');
  auto ok = BuildOperatorIdentityEnvelope({}, 1, longest);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 43 + longest.size());
  EXPECT_EQ(Hex(ByteView(*ok).subspan(9, 2)), "ffff");

  auto r = BuildOperatorIdentityEnvelope({}, 1, longest + "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUserIDTooLong));
  EXPECT_EQ(r.error().Message(), "protocol: operator user id too long");
}

// Each proof's MAC checked against independent HMAC-SHA-256 implementations, over the bytes
// that the proof is defined to cover.
struct MacCase {
  std::string name;
  Bytes key;
  Bytes covered;  // the bytes the MAC is defined over
  Bytes mac;      // what this package produced
};

std::vector<MacCase> MacCases() {
  const std::vector<std::pair<std::string, Bytes>> keys = {
      {"empty key", {}},
      {"ascii key", FromHex("6170692d6b65792d31")},
      {"key with zero and high bytes", FromHex("00ff00807f0001")},
      {"key longer than a block", [] {
         Bytes k(100);
         for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13);
         return k;
       }()},
  };
  const std::uint32_t sid = 0x8001FF02;
  const Bytes sidBytes = FromHex("8001ff02");
  const Bytes qb2 = FromHex("514202");
  std::vector<MacCase> cases;
  for (const auto& [kname, key] : keys) {
    cases.push_back({kname + ", registration", key, sidBytes, ComputeRegisterAuth(key, sid)});
    // SerializeRegister carries the auth unchanged.
    const Bytes reg = SerializeRegister(RoleProxy, ProtocolVersion, ComputeRegisterAuth(key, sid));
    cases.push_back({kname + ", register payload", key, sidBytes, Bytes(reg.begin() + 2, reg.end())});
    for (std::uint8_t role : {RoleProxy, RoleClient}) {
      const Bytes covered = Concat({qb2, Bytes{role}, sidBytes, Bytes{0xC8}});
      const Bytes t49 = BuildTunnelRegisterEnvelope(key, role, sid, 0xC8);
      const Bytes t50 = BuildTCPTunnelConnectEnvelope(key, role, sid, 0xC8);
      const std::string r = " role " + std::to_string(role);
      cases.push_back({kname + ", tunnel 49" + r, key, covered, Bytes(t49.begin() + 10, t49.end())});
      cases.push_back({kname + ", tunnel 50" + r, key, covered, Bytes(t50.begin() + 10, t50.end())});
    }
    for (const std::string& user : {std::string(), std::string("operator@example.com"),
                                    std::string("\xC3\xA9l\xC3\xA8ve")}) {
      auto env = BuildOperatorIdentityEnvelope(key, sid, user);
      if (!env) continue;  // a missing case fails the count checks of the tests
      cases.push_back({kname + ", operator \"" + user + "\"", key,
                       Concat({qb2, sidBytes, AsBytes(user)}),
                       Bytes(env->end() - MACLen, env->end())});
    }
  }
  return cases;
}

QByteArray ToQ(ByteView b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

std::string OpensslHmac(ByteView key, ByteView msg) {
  auto r = RunTool("openssl",
                   {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                    QString("hexkey:") + QString::fromStdString(Hex(key))},
                   ToQ(msg));
  EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
  // "HMAC-SHA2-256(stdin)= <hex>"
  const QByteArray out = r.out.trimmed();
  return out.mid(out.lastIndexOf(' ') + 1).toStdString();
}

// One python run for all cases: input lines "<key hex> <message hex>", one digest per line out.
std::vector<std::string> PythonHmacs(const std::vector<MacCase>& cases) {
  QByteArray input;
  for (const MacCase& c : cases) {
    // An empty key is written as "-" so that every line has two fields.
    input += (c.key.empty() ? std::string("-") : Hex(c.key)) + " " + Hex(c.covered) + "\n";
  }
  auto r = RunTool("python3",
                   {"-c",
                    "import hashlib, hmac, sys\n"
                    "for line in sys.stdin:\n"
                    "    k, m = line.split()\n"
                    "    key = b'' if k == '-' else bytes.fromhex(k)\n"
                    "    print(hmac.new(key, bytes.fromhex(m), hashlib.sha256).hexdigest())\n"},
                   input);
  EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
  std::vector<std::string> out;
  for (const QByteArray& line : r.out.split('\n')) {
    if (!line.isEmpty()) out.push_back(line.toStdString());
  }
  return out;
}

TEST(ProofMACs, MatchOpenssl) {
  QUIBO_REQUIRE_TOOL("openssl");
  int checked = 0;
  for (const MacCase& c : MacCases()) {
    if (c.key.empty()) continue;  // openssl takes no empty HMAC key; python covers it
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.mac.size(), MACLen);
    EXPECT_EQ(Hex(c.mac), OpensslHmac(c.key, c.covered));
    ++checked;
  }
  EXPECT_EQ(checked, 3 * 9);
}

TEST(ProofMACs, MatchPython) {
  QUIBO_REQUIRE_TOOL("python3");
  const std::vector<MacCase> cases = MacCases();
  ASSERT_EQ(cases.size(), 4u * 9);
  const std::vector<std::string> want = PythonHmacs(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(cases[i].mac.size(), MACLen);
    EXPECT_EQ(Hex(cases[i].mac), want[i]);
  }
}

}  // namespace
}  // namespace quibo::protocol
