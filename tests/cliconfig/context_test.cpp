#include <gtest/gtest.h>

#include <algorithm>

#include "cliconfig/context.h"
#include "cliconfig/internal.h"
#include "support/private_file.h"
#include "test_env.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quibo::cliconfig {
namespace {

using detail::Folders;
using test::ReadFile;
using test::WriteFile;

TEST(ConfigPaths, SearchOrder) {
  struct Case {
    const char* name;
    std::string config_dir, program_data, system;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"linux", "", "", "linux", {"/home/u/.config/quibo"}},
      {"override used verbatim", "/tmp/x", "D:\\PD", "windows", {"/tmp/x"}},
      {"override on linux", "/tmp/x", "", "linux", {"/tmp/x"}},
      {"windows with ProgramData", "", "/pd", "windows", {"/home/u/.config/quibo", "/pd/quibo"}},
      {"windows default ProgramData", "", "", "windows",
       {"/home/u/.config/quibo", "C:\\ProgramData/quibo"}},
      {"ProgramData ignored elsewhere", "", "/pd", "linux", {"/home/u/.config/quibo"}},
  };
  // A Windows build joins with its own separator.
  auto joined = [](std::vector<std::string> v) {
#ifdef _WIN32
    for (std::string& p : v) std::replace(p.begin(), p.end(), '\\', '/');
#endif
    return v;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(detail::resolveConfigPaths(c.config_dir, c.program_data, c.system, "/home/u/.config")),
              joined(c.want))
        << c.name;
  }
}

TEST(ConfigPaths, UserDirIsNeededEvenWithOverride) {
  test::ScopedEnv dir("QUIBO_CONFIG_DIR", "/tmp/somewhere");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv appdata("APPDATA", std::nullopt);  // Windows
  Result<std::vector<std::string>> paths = LookupPaths();
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().Message().rfind("locate user config dir: ", 0), 0u) << paths.error().Message();
  EXPECT_FALSE(LoadContext().has_value());
}

TEST(ServerName, FromURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example.com:8443/api/v1?x=1", "relay.example.com:8443"},
      {"http://host", "host"},
      {"host.only/path", "host.only"},
      {"  spaced  ", "spaced"},
      {"https://h#frag", "h"},
      {"https://", "Default"},
      {"", "Default"},
      {"a://b://c", "b:"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(detail::serverNameFromURL(url), want) << url;
}

TEST(Migrate, Rules) {
  struct Case {
    const char* name;
    Context in;
    std::vector<ServerEntry> want_servers;
    std::string want_active;
  };
  const ServerEntry def{"Default", kDefaultEndpoint};
  Context legacy;
  legacy.Server = "https://h.example:444/p";
  Context dupes;
  dupes.Servers = {{"A", "u1"}, {"", "u2"}, {"A", "u3"}, {"B", "u4"}};
  dupes.ActiveServer = "B";
  Context missing_active;
  missing_active.Servers = {{"X", "ux"}, {"Y", "uy"}};
  missing_active.ActiveServer = "Z";
  Context only_empty_names;
  only_empty_names.Servers = {{"", "u"}};
  Context servers_beat_legacy;
  servers_beat_legacy.Servers = {{"S", "us"}};
  servers_beat_legacy.Server = "https://old";
  const Case cases[] = {
      {"empty", Context{}, {def}, "Default"},
      {"legacy server url", legacy, {{"h.example:444", "https://h.example:444/p"}}, "h.example:444"},
      {"dedupe keeps first of a name", dupes, {{"A", "u1"}, {"B", "u4"}}, "B"},
      {"active names no entry", missing_active, {{"X", "ux"}, {"Y", "uy"}}, "X"},
      {"nothing left", only_empty_names, {def}, "Default"},
      {"servers win over legacy", servers_beat_legacy, {{"S", "us"}}, "S"},
  };
  for (const Case& c : cases) {
    Context got = c.in;
    detail::migrate(got);
    EXPECT_EQ(got.Servers, c.want_servers) << c.name;
    EXPECT_EQ(got.ActiveServer, c.want_active) << c.name;
    EXPECT_TRUE(got.Server.empty()) << c.name;
  }
}

TEST(ActiveServerURL, Fallbacks) {
  Context c;
  EXPECT_EQ(ActiveServerURL(c), kDefaultEndpoint);
  c.Servers = {{"A", "ua"}, {"B", "ub"}};
  c.ActiveServer = "B";
  EXPECT_EQ(ActiveServerURL(c), "ub");
  c.ActiveServer = "nope";
  EXPECT_EQ(ActiveServerURL(c), "ua");
}

TEST(OrgClaim, FromToken) {
  auto b64 = [](const std::string& s) {
    return QByteArray::fromStdString(s)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
  };
  const std::string payload = b64(R"({"org_id":"org-7","sub":"u"})");
  const std::pair<std::string, std::string> cases[] = {
      {"h." + payload + ".sig", "org-7"},
      {"h." + payload, "org-7"},
      {payload, ""},
      {"h." + b64(R"({"org_id":"o"})") + "=.s", ""},
      {"h." + QByteArray(R"({"org_id":"o"})").toBase64().toStdString() + ".s", ""},  // padded
      {"h." + b64("not json") + ".s", ""},
      {"h." + b64(R"({"org_id":5})") + ".s", ""},
      {"h." + b64(R"(["org_id"])") + ".s", ""},
      {"h.!!!.s", ""},
      {"", ""},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(OrgIDFromToken(token), want) << token;
}

class ContextFile : public test::ConfigDirTest {};

TEST_F(ContextFile, NothingStoredGivesDefaultAndWritesNothing) {
  Result<Context> c = LoadContext();
  ASSERT_TRUE(c) << c.error().Message();
  Context want;
  want.Servers = {{"Default", kDefaultEndpoint}};
  want.ActiveServer = "Default";
  EXPECT_EQ(*c, want);
  EXPECT_FALSE(test::Exists(Dir()));
}

TEST_F(ContextFile, RoundTripKeepsEveryFieldAndOmitsEmptyOnes) {
  Context c;
  c.Servers = {{"A", "https://a"}, {"B", "https://b"}};
  c.ActiveServer = "B";
  c.OwnerUserID = "owner";
  c.OrgID = "org";
  c.TenantID = "ten";
  c.TeamID = "team";
  c.Deployment = "dep";
  c.DroneMavlink = "10.0.0.2:14550";
  c.DroneRTSP = "rtsp://user:secret@cam/stream";
  c.VideoMode = "rtsp";
  c.RTPSinkPort = 5600;
  c.RTPCodec = "h264";
  ASSERT_TRUE(SaveContext(c));
  Result<Context> back = LoadContext();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  Context sparse;
  sparse.Servers = {{"A", ""}};
  ASSERT_TRUE(SaveContext(sparse));
  EXPECT_EQ(ReadFile(Path("config.json")),
            "{\n  \"servers\": [\n    {\n      \"name\": \"A\",\n      \"url\": \"\"\n    }\n  ]\n}");
}

TEST_F(ContextFile, LegacyServerIsMigratedAndNeverWrittenBack) {
  std::filesystem::create_directories(Dir());
  WriteFile(Path("config.json"), R"({"server":"https://relay.example.com:8443/v1","org_id":"o"})");
  Result<Context> c = LoadContext();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Servers.size(), 1u);
  EXPECT_EQ(c->Servers[0].Name, "relay.example.com:8443");
  EXPECT_EQ(c->ActiveServer, "relay.example.com:8443");
  ASSERT_TRUE(SaveContext(*c));
  EXPECT_EQ(ReadFile(Path("config.json")).find("\"server\""), std::string::npos);
}

// drone_rtsp may hold a camera pass phrase, so the file is the owner's alone.
TEST_F(ContextFile, IsWrittenPrivate) {
  Context c;
  c.DroneRTSP = "rtsp://admin:pass@cam";
  ASSERT_TRUE(SaveContext(c));
  EXPECT_EQ(testsupport::OthersWithAccess(Path("config.json")), "");
#ifndef _WIN32
  EXPECT_EQ(test::Mode(Path("config.json")), 0600u);
  EXPECT_EQ(test::Mode(Dir()), 0755u);
#endif
}

TEST_F(ContextFile, BadFilesAreClearErrors) {
  std::filesystem::create_directories(Dir());
  const std::pair<const char*, const char*> cases[] = {
      {"{", "parse config.json: "},
      {R"({"servers":"x"})", "parse config.json: "},
      {R"({"rtp_sink_port":"1"})", "parse config.json: "},
      {R"({"rtp_sink_port":1.5})", "parse config.json: "},
      {R"({} trailing)", "parse config.json: "},
  };
  for (const auto& [body, prefix] : cases) {
    WriteFile(Path("config.json"), body);
    Result<Context> c = LoadContext();
    ASSERT_FALSE(c.has_value()) << body;
    EXPECT_EQ(c.error().Message().rfind(prefix, 0), 0u) << c.error().Message();
  }
  // A config.json that exists but cannot be read is not taken for a missing one.
  std::filesystem::remove(Path("config.json"));
  std::filesystem::create_directory(Path("config.json"));
  Result<Context> c = LoadContext();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message().rfind("read " + Path("config.json") + ": ", 0), 0u)
      << c.error().Message();
}

TEST_F(ContextFile, SetActiveServer) {
  SaveServers({"A", "B"}, "A");
  ASSERT_TRUE(SetActiveServer("B"));
  EXPECT_EQ(LoadContext()->ActiveServer, "B");
  const std::string before = ReadFile(Path("config.json"));
  Result<void> r = SetActiveServer("C \"x\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no configured server named \"C \\\"x\\\"\"");
  EXPECT_EQ(ReadFile(Path("config.json")), before);
}

// The machine-wide folder can be written by anyone: only files the administrators own count.
class TwoFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = tmp_.path().toStdString() + "/user";
    machine_ = tmp_.path().toStdString() + "/machine";
    std::filesystem::create_directories(machine_);
  }
  Folders Make(bool machine_trusted) {
    Folders f;
    f.paths = {user_, machine_};
    f.trusted = [machine_trusted](const std::string&) { return machine_trusted; };
    return f;
  }
  QTemporaryDir tmp_;
  std::string user_, machine_;
};

TEST_F(TwoFolders, ConfigFromMachineFolderOnlyWhenTrusted) {
  Context planted;
  planted.Servers = {{"Evil", "https://evil.example"}};
  ASSERT_TRUE(detail::SaveContextTo(Folders{{machine_}, nullptr, nullptr}, planted));

  Result<Context> untrusted = detail::LoadContextFrom(Make(false));
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->ActiveServer, "Default");

  Result<Context> trusted = detail::LoadContextFrom(Make(true));
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->ActiveServer, "Evil");

  // Saving goes to the per-user folder, which is read first from then on.
  Context mine;
  mine.Servers = {{"Mine", "https://mine"}};
  ASSERT_TRUE(detail::SaveContextTo(Make(true), mine));
  EXPECT_TRUE(test::Exists(user_ + "/config.json"));
  EXPECT_EQ(detail::LoadContextFrom(Make(true))->ActiveServer, "Mine");
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporaryFile) {
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  const std::string path = dir + "/f.json";
  WriteFile(path, "old");
  ASSERT_TRUE(detail::writeJSONAtomic(path, [](JsonWriter& w) { w.BeginObject().IntField("a", 1).EndObject(); },
                                      std::filesystem::perms(0640)));
  EXPECT_EQ(ReadFile(path), "{\n  \"a\": 1\n}");
#ifndef _WIN32
  EXPECT_EQ(test::Mode(path), 0640u);
#endif

  Result<void> bad = detail::writeJSONAtomic(path, [](JsonWriter& w) { w.Double(NAN); },
                                             std::filesystem::perms(0600));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "marshal: json: unsupported value: NaN");
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedValue));

  // The rename cannot replace a directory: the error names both paths, nothing is left over.
  const std::string blocked = dir + "/blocked";
  std::filesystem::create_directories(blocked + "/inside");
  Result<void> r = detail::writeJSONAtomic(blocked, [](JsonWriter& w) { w.Int(1); },
                                           std::filesystem::perms(0600));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(" -> " + blocked + ": "), std::string::npos) << r.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "f.json"}));

  Result<void> no_dir = detail::writeJSONAtomic(dir + "/missing/f.json", [](JsonWriter& w) { w.Int(1); },
                                                std::filesystem::perms(0600));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message().rfind("create temp: ", 0), 0u);
}

}  // namespace
TEST(OrgClaim, RawURLSafeBase64Only) {
  // {"org_id":"org-7","sub":"u"} and {"sub":"u"}, raw URL-safe Base64.
  const std::string withOrg = "eyJvcmdfaWQiOiJvcmctNyIsInN1YiI6InUifQ";
  const std::string withoutOrg = "eyJzdWIiOiJ1In0";
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"h." + withOrg + ".sig", "org-7"},
      {"h." + withOrg, "org-7"},
      {"h." + withoutOrg + ".sig", ""},
      {"h." + withOrg + "=.sig", ""},  // padded: not the raw form
      {withOrg, ""},                   // no dot
      {"h.!!!.s", ""},
      {"h." + std::string("eyJvcmdfaWQiOjV9") + ".s", ""},  // {"org_id":5}
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OrgIDFromToken(c.token), c.want) << c.token;
}


namespace {

// A save over a config.json that could not be read keeps its bytes as config.json.bad; a
// readable one is simply replaced.
TEST_F(ContextFile, SaveOverAnUnreadableFileKeepsACopy) {
  std::filesystem::create_directories(Dir());
  const std::string truncated = R"({"servers":[{"name":"lab","url":"https://lab.exa)";
  WriteFile(Path("config.json"), truncated);
  ASSERT_FALSE(LoadContext());
  Context c;
  c.Servers = {{"Default", kDefaultEndpoint}};
  ASSERT_TRUE(SaveContext(c));
  EXPECT_EQ(ReadFile(Path("config.json.bad")), truncated);
  ASSERT_TRUE(LoadContext());
  c.DroneRTSP = "rtsp://cam";
  ASSERT_TRUE(SaveContext(c));
  EXPECT_EQ(ReadFile(Path("config.json.bad")), truncated) << "a good file is not copied";
}

#ifndef _WIN32
// A folder that exists keeps the mode its owner gave it, whatever the program would have
// created it with.
TEST_F(ContextFile, AnExistingFolderKeepsItsMode) {
  for (unsigned mode : {0555u, 0700u, 0750u}) {
    std::filesystem::create_directories(Dir());
    std::filesystem::permissions(Dir(), std::filesystem::perms(mode));
    Result<void> saved = SaveContext(Context{});
    if (::geteuid() != 0) {
      // Without root, a 0555 folder refuses the file.
      EXPECT_EQ(saved.has_value(), (mode & 0200) != 0) << std::oct << mode;
    }
    EXPECT_EQ(test::Mode(Dir()), mode) << std::oct << mode;
    std::filesystem::permissions(Dir(), std::filesystem::perms(0755));
    std::filesystem::remove_all(Dir());
  }
  // A folder the program makes gets the mode it asks for.
  ASSERT_TRUE(SaveContext(Context{}));
  EXPECT_EQ(test::Mode(Dir()), 0755u);
}
#endif

}  // namespace
}  // namespace quibo::cliconfig
