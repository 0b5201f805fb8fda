// The node login secret and the login allow-list.
#include "mesh_fixture.h"
#include "support/fake_keyring.h"

namespace quibo::gui::testing {
namespace {

struct MeshLogin : MeshFixture {};

TEST_F(MeshLogin, SecretFromTheStoreElseTheDefaultNeverLogged) {
  ScopedEnv keyringOn("QUIBO_NO_KEYRING", "");
  testsupport::FakeKeyring keyring;
  keyring.Install();
  EXPECT_EQ(meshLoginSecret(), "frobnula");
  keyring.Put("mesh:login", "s3cret-radio");
  EXPECT_EQ(meshLoginSecret(), "s3cret-radio");
  // The store still holds the secret here, but a failed read gives the default, not an error.
  keyring.SetFailReads(true);
  EXPECT_EQ(meshLoginSecret(), "frobnula");
  for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(MeshLoginNodes, ParseTable) {
  // The last row splits into " A1B2C3 ", " ", "ffee00" and "": blanks are trimmed, letters lowered
  // and empty pieces dropped, which leaves two.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a1b2c3", {"a1b2c3"}},
      {" A1B2C3 , ,ffee00,", {"a1b2c3", "ffee00"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseMeshLoginNodes(in), want) << in;
}

TEST_F(MeshLogin, AllowListFromTheEnvironmentAndOneWarnWhenEmpty) {
  {
    ScopedEnv nodes("QUIBO_MESH_LOGIN_NODES", "abc123,DEF456");
    logs.Clear();
    applyMeshLoginNodes();
    EXPECT_EQ(sensormesh::LoginAllowList(), (std::vector<std::string>{"abc123", "def456"}));
    EXPECT_TRUE(logs.Messages().empty());
  }
  ScopedEnv nodes("QUIBO_MESH_LOGIN_NODES", "");
  applyMeshLoginNodes();
  EXPECT_TRUE(sensormesh::LoginAllowList().empty());
  // The log was cleared before the first apply and still empty after it, so this message comes
  // from the second.
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_NE(logs.Messages()[0].find("warn"), std::string::npos);
}

// The secret is read at every link start, on the loop's thread.
TEST_F(MeshLogin, SecretReadPerLinkStart) {
  std::atomic<int> reads{0};
  ui->mesh->opts.links.scan = [](int) {
    return sensormesh::GatewayScan{sensormesh::ScanFound, "/dev/ttyUSBfake0", {}};
  };
  ui->mesh->opts.connect.afterLink = std::chrono::milliseconds(1);
  ui->mesh->opts.links.loginSecret = [&] {
    ++reads;
    return std::string("per-link");
  };
  std::atomic<int> links{0};
  ui->mesh->opts.links.runSerial = [&](const std::string&, int, sensormesh::Model&,
                                       sensormesh::FrameCallback, ScopePtr) {
    EXPECT_EQ(sensormesh::LoginPassword(), "per-link");
    ++links;
  };
  ensureMeshModel(*ui);
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return links.load() >= 3; }));
  stopMeshTasks(*ui);
  // The secret is read before its link runs, so reads may be ahead of links but not behind.
  EXPECT_GE(reads.load(), links.load());
  sensormesh::SetLoginPassword(std::string(sensormesh::defaultLoginPassword));
}

}  // namespace
}  // namespace quibo::gui::testing
