#include <gtest/gtest.h>

#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"
#include "cliconfig/tokens.h"
#include "support/fake_keyring.h"
#include "support/tools.h"
#include "support/private_file.h"
#include "test_env.h"

namespace quibo::cliconfig {
namespace {

using detail::Folders;
using test::Exists;
using test::ReadFile;
using test::SampleTokens;
using test::WriteFile;

std::string Compact(const Tokens& t) { return *detail::EncodeTokensCompact(t); }

TEST(TokensRecord, JsonFormAndValidity) {
  Tokens t = SampleTokens("a");
  EXPECT_EQ(Compact(t),
            R"({"access_token":"a","refresh_token":"refresh-a","access_expires_at":"2031-05-06T07:08:09.12+02:00",)"
            R"("refresh_expires_at":"2031-06-01T00:00:00Z","user_id":"user-a"})");
  Tokens empty;
  EXPECT_EQ(Compact(empty),
            R"({"access_token":"","refresh_token":"","access_expires_at":"0001-01-01T00:00:00Z",)"
            R"("refresh_expires_at":"0001-01-01T00:00:00Z","user_id":""})");
  t.UserEmail = "e@x";
  detail::Decoded<Tokens> back = detail::DecodeTokens(Compact(t));
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, t);

  const quibo::Time now = quibo::Time::FromCivil(2030, 1, 1);
  EXPECT_TRUE(IsValid(t, now));
  EXPECT_FALSE(IsValid(t, quibo::Time::FromCivil(2032, 1, 1)));
  Tokens no_expiry = t;
  no_expiry.AccessExpiresAt = Tokens::ZeroTime();
  EXPECT_FALSE(IsValid(no_expiry, quibo::Time::FromCivil(1, 1, 1).In(0)));
  Tokens no_access = t;
  no_access.AccessToken.clear();
  EXPECT_FALSE(IsValid(no_access, now));
}

TEST(CredsParse, Forms) {
  detail::CredsFile both = detail::parseCreds(R"({"servers":{"A":{"access_token":"x"}},"access_token":"flat"})");
  EXPECT_EQ(both.servers.at("A").AccessToken, "x");
  EXPECT_TRUE(both.legacy.AccessToken.empty());

  detail::CredsFile flat = detail::parseCreds(R"({"access_token":"flat","servers":{}})");
  EXPECT_TRUE(flat.servers.empty());
  EXPECT_EQ(flat.legacy.AccessToken, "flat");

  // A broken entry sends the file down the flat path, which reads what it can.
  detail::CredsFile broken = detail::parseCreds(R"({"servers":{"A":{"access_token":3}},"user_id":"u"})");
  EXPECT_TRUE(broken.servers.empty());
  EXPECT_EQ(broken.legacy.UserID, "u");

  EXPECT_TRUE(detail::parseCreds("not json").legacy.AccessToken.empty());
}

class FileStore : public test::ConfigDirTest {};

TEST_F(FileStore, NothingStored) {
  Result<Tokens> t = LoadTokens();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, Tokens{});
}

TEST_F(FileStore, SaveLoadPerServerAndClear) {
  SaveServers({"A", "B"}, "A");
  ASSERT_TRUE(SaveTokens(SampleTokens("ta")));
  ASSERT_TRUE(SaveTokensFor("B", SampleTokens("tb", "b@x")));
  EXPECT_EQ(*LoadTokens(), SampleTokens("ta"));
  EXPECT_EQ(testsupport::OthersWithAccess(Path("credentials.json")), "");
#ifndef _WIN32
  EXPECT_EQ(test::Mode(Path("credentials.json")), 0600u);
#endif
  const std::string file = ReadFile(Path("credentials.json"));
  EXPECT_LT(file.find("\"A\": {"), file.find("\"B\": {")) << file;
  EXPECT_EQ(file.rfind("{\n  \"servers\": {\n    \"A\": {\n      \"access_token\": \"ta\",", 0), 0u) << file;

  ASSERT_TRUE(SetActiveServer("B"));
  EXPECT_EQ(*LoadTokens(), SampleTokens("tb", "b@x"));

  ASSERT_TRUE(ClearTokens());
  EXPECT_FALSE(Exists(Path("credentials.json")));
  EXPECT_EQ(*LoadTokens(), Tokens{});
}

TEST_F(FileStore, LegacyFlatFile) {
  std::filesystem::create_directories(Dir());
  WriteFile(Path("credentials.json"), Compact(SampleTokens("flat")));
  EXPECT_EQ(*LoadTokens(), SampleTokens("flat"));

  // A save for another server keeps the flat record, now under the active name.
  ASSERT_TRUE(SaveTokensFor("Other", SampleTokens("o")));
  detail::CredsFile f = detail::parseCreds(ReadFile(Path("credentials.json")));
  EXPECT_EQ(f.servers.at("Default"), SampleTokens("flat"));
  EXPECT_EQ(f.servers.at("Other"), SampleTokens("o"));

  // A save for the active server replaces it.
  WriteFile(Path("credentials.json"), Compact(SampleTokens("flat")));
  ASSERT_TRUE(SaveTokens(SampleTokens("new")));
  f = detail::parseCreds(ReadFile(Path("credentials.json")));
  EXPECT_EQ(f.servers.size(), 1u);
  EXPECT_EQ(f.servers.at("Default"), SampleTokens("new"));
}

// A file that exists but cannot be read must not be written over: it holds other servers'
// tokens that a merge without it would drop.
TEST_F(FileStore, UnreadableFileStopsTheSave) {
  QTemporaryDir tmp;
  Folders f;
  f.paths = {tmp.path().toStdString()};
  const std::string path = detail::JoinPath(f.paths[0], "credentials.json");
  ASSERT_TRUE(detail::saveCredsToPaths(f, "Default", "Other", SampleTokens("keep")));
  const std::string before = ReadFile(path);
  f.read = [&](const std::string& p) -> Result<std::string> {
    if (p == path) return Error::New("input/output error");
    return detail::ReadWholeFile(p);
  };
  Result<void> r = detail::saveCredsToPaths(f, "Default", "Default", SampleTokens("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + path + ": input/output error");
  EXPECT_EQ(ReadFile(path), before);
}

// Anyone can write to the machine-wide folder: a file there counts only when the
// administrators own it, and tokens are written only to the per-user folder.
TEST_F(FileStore, MachineFolderRules) {
  QTemporaryDir tmp;
  const std::string user = tmp.path().toStdString() + "/user";
  const std::string machine = tmp.path().toStdString() + "/machine";
  std::filesystem::create_directories(machine);
  ASSERT_TRUE(detail::saveCredsToPaths(Folders{{machine}, nullptr, nullptr}, "Default", "Default",
                                       SampleTokens("machine")));
  const std::string machine_file = ReadFile(machine + "/credentials.json");
  bool trusted = false;
  Folders f{{user, machine}, [&](const std::string&) { return trusted; }, nullptr};

  EXPECT_EQ(*detail::loadCredsFromPaths(f, "Default"), Tokens{});
  trusted = true;
  EXPECT_EQ(*detail::loadCredsFromPaths(f, "Default"), SampleTokens("machine"));

  // A set-up an administrator made keeps working, but a save lands in the per-user folder.
  ASSERT_TRUE(detail::saveCredsToPaths(f, "Default", "Mine", SampleTokens("mine")));
  EXPECT_EQ(detail::selectTokensSaveDir(f), user);
  EXPECT_EQ(ReadFile(machine + "/credentials.json"), machine_file);
  detail::CredsFile mine = detail::parseCreds(ReadFile(user + "/credentials.json"));
  EXPECT_EQ(mine.servers.at("Default"), SampleTokens("machine"));
  EXPECT_EQ(mine.servers.at("Mine"), SampleTokens("mine"));
#ifndef _WIN32
  EXPECT_EQ(test::Mode(user), 0700u);
#endif

  // An untrusted file's entries never reach the merge either.
  trusted = false;
  std::filesystem::remove(user + "/credentials.json");
  ASSERT_TRUE(detail::saveCredsToPaths(f, "Default", "Mine", SampleTokens("mine")));
  EXPECT_EQ(detail::parseCreds(ReadFile(user + "/credentials.json")).servers.count("Default"), 0u);
}

// The store is reachable here; a fake one answers.
class KeyringStore : public test::ConfigDirTest {
 protected:
  KeyringStore() : test::ConfigDirTest(false) { fake_.Install(); }
  testsupport::FakeKeyring fake_;
};

TEST_F(KeyringStore, TimeoutAbandonsTheCallWhichMayStillFinish) {
  fake_.SetHang(true);
  Result<std::string> r =
      WithKeyringTimeout([] { return keyringGet(kKeyringService, "server:Default"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKeyringTimeout));
  EXPECT_EQ(r.error().Message(), "timed out after 300ms (backend unresponsive)");
  fake_.Release();  // the abandoned call now returns into state nobody waits for
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fake_.Calls().size() == 1; }));
}

TEST_F(KeyringStore, LoadOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    bool fail_reads;
    std::string file_token;  // "" for no file
    std::string want;        // access token, or "error"
  };
  const std::string k = Compact(SampleTokens("k"));
  const std::string legacy = Compact(SampleTokens("legacy"));
  const std::string empty_access = Compact(Tokens{});
  const Case cases[] = {
      {"store first", {{"server:Default", k}}, false, "file", "k"},
      {"legacy when own is empty", {{"server:Default", empty_access}, {"default", legacy}}, false, "file", "legacy"},
      {"legacy when own is absent", {{"default", legacy}}, false, "", "legacy"},
      {"file when store is empty", {}, false, "file", "file"},
      {"file when store fails", {{"server:Default", k}}, true, "file", "file"},
      {"corrupt entry is an error, file unread", {{"server:Default", "{nope"}}, false, "file", "error"},
      {"corrupt legacy is skipped", {{"default", "{nope"}}, false, "file", "file"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Dir());
    for (const auto& [user, secret] : fake_.Entries()) (void)keyringDelete(kKeyringService, user);
    for (const auto& [user, secret] : c.entries) fake_.Put(user, secret);
    fake_.SetFailReads(c.fail_reads);
    if (!c.file_token.empty()) {
      ASSERT_TRUE(detail::saveCredsToPaths(Folders{{Dir()}, nullptr, nullptr}, "Default", "Default",
                                           SampleTokens(c.file_token)));
    }
    Result<Tokens> t = LoadTokens();
    if (c.want == "error") {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Message().rfind("keychain: parse keychain blob: ", 0), 0u) << t.error().Message();
    } else {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
      EXPECT_EQ(t->AccessToken, c.want) << c.name;
    }
  }
}

TEST_F(KeyringStore, StoredSaveSupersedesFileAndLegacy) {
  SaveServers({"A", "B"}, "A");
  ASSERT_TRUE(detail::saveCredsToPaths(Folders{{Dir()}, nullptr, nullptr}, "A", "B", SampleTokens("fb")));
  ASSERT_TRUE(detail::saveCredsToPaths(Folders{{Dir()}, nullptr, nullptr}, "A", "A", SampleTokens("fa")));
  fake_.Put("default", Compact(SampleTokens("legacy")));

  ASSERT_TRUE(SaveTokens(SampleTokens("ka")));
  EXPECT_EQ(fake_.Value("server:A"), Compact(SampleTokens("ka")));
  EXPECT_FALSE(fake_.Has("default"));
  detail::CredsFile f = detail::parseCreds(ReadFile(Path("credentials.json")));
  EXPECT_EQ(f.servers.count("A"), 0u);
  EXPECT_EQ(f.servers.count("B"), 1u);

  ASSERT_TRUE(SaveTokensFor("B", SampleTokens("kb")));
  EXPECT_FALSE(Exists(Path("credentials.json")));
}

// Once the store refuses (here: a record above the Windows size limit), the record goes to the
// file, and the store's older record must not hide it.
TEST_F(KeyringStore, AfterARefusalTheFilesNewerRecordLoads) {
  ASSERT_TRUE(SaveTokens(SampleTokens("old")));
  ASSERT_TRUE(fake_.Has("server:Default"));
  fake_.SetSizeLimit(true);
  Tokens big = SampleTokens(std::string(3000, 'x'));
  ASSERT_TRUE(SaveTokens(big));
  EXPECT_TRUE(Exists(Path("credentials.json")));
  EXPECT_FALSE(fake_.Has("server:Default"));
  Result<Tokens> t = LoadTokens();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, big);
}

TEST_F(KeyringStore, HungStoreFallsBackToTheFile) {
  fake_.SetHang(true);
  ASSERT_TRUE(SaveTokens(SampleTokens("f")));
  EXPECT_EQ(*LoadTokens(), SampleTokens("f"));
  fake_.Release();
}

TEST_F(KeyringStore, ClearRemovesEverything) {
  SaveServers({"A", "B"}, "A");
  fake_.Put("default", Compact(SampleTokens("legacy")));
  fake_.Put("server:A", Compact(SampleTokens("a")));
  fake_.Put("server:B", Compact(SampleTokens("b")));
  fake_.Put("server:Unlisted", Compact(SampleTokens("u")));
  ASSERT_TRUE(detail::saveCredsToPaths(Folders{{Dir()}, nullptr, nullptr}, "A", "B", SampleTokens("fb")));
  fake_.ClearCalls();
  ASSERT_TRUE(ClearTokens());
  EXPECT_EQ(fake_.Entries(), (std::map<std::string, std::string>{{"server:Unlisted", Compact(SampleTokens("u"))}}));
  std::vector<std::string> deleted;
  for (const auto& c : fake_.Calls()) deleted.push_back(c.op + " " + c.user);
  EXPECT_EQ(deleted, (std::vector<std::string>{"delete default", "delete server:A", "delete server:B"}));
  EXPECT_FALSE(Exists(Path("credentials.json")));
}

TEST_F(KeyringStore, ClearWithFailingStoreStillRemovesFilesAndSaysSo) {
  SaveServers({"A"}, "A");
  fake_.Put("server:A", Compact(SampleTokens("a")));
  ASSERT_TRUE(detail::saveCredsToPaths(Folders{{Dir()}, nullptr, nullptr}, "A", "A", SampleTokens("fa")));
  fake_.SetFailDeletes(true);
  Result<void> r = ClearTokens();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keychain: fake keyring: delete refused");
  EXPECT_FALSE(Exists(Path("credentials.json")));
}

TEST_F(KeyringStore, SwitchedOffStoreIsNeverCalled) {
  test::ScopedEnv off("QUIBO_NO_KEYRING", "1");
  ASSERT_TRUE(SaveTokens(SampleTokens("f")));
  EXPECT_EQ(*LoadTokens(), SampleTokens("f"));
  ASSERT_TRUE(ClearTokens());
  EXPECT_TRUE(fake_.Calls().empty());
}

// A truncated credentials.json (a crash in the middle of someone's write) is not "nothing
// stored": the load says so, and nothing replaces the file without keeping its bytes.
constexpr char kTruncatedCreds[] = R"({"servers":{"lab":{"access_token":"a1","refre)";

TEST_F(FileStore, TruncatedFileIsAnErrorAndKeepsItsBytes) {
  SaveServers({"lab"}, "lab");
  WriteFile(Path("credentials.json"), kTruncatedCreds);
  Result<Tokens> t = LoadTokens();
  ASSERT_FALSE(t) << "a truncated file read as no tokens";
  EXPECT_EQ(t.error().Message().rfind("parse " + Path("credentials.json") + ": ", 0), 0u)
      << t.error().Message();
  EXPECT_EQ(ReadFile(Path("credentials.json")), kTruncatedCreds);

  // A later save writes a good file and keeps the old bytes beside it.
  ASSERT_TRUE(SaveTokens(SampleTokens("new")));
  EXPECT_EQ(ReadFile(Path("credentials.json.bad")), kTruncatedCreds);
  EXPECT_EQ(testsupport::OthersWithAccess(Path("credentials.json.bad")), "")
      << "the copy may hold tokens";
  EXPECT_EQ(*LoadTokens(), SampleTokens("new"));
  // A second save has nothing unreadable to keep: the copy stays the first file's.
  ASSERT_TRUE(SaveTokens(SampleTokens("newer")));
  EXPECT_EQ(ReadFile(Path("credentials.json.bad")), kTruncatedCreds);
}

TEST_F(FileStore, ParseFailuresAreToldApartFromOtherForms) {
  struct Case {
    const char* body;
    bool unreadable;
  };
  const Case cases[] = {
      {kTruncatedCreds, true},
      {"", true},
      {"[1,2]", true},
      {"not json", true},
      {R"({"servers":{}})", false},                          // empty, but a file of ours
      {R"({"access_token":"flat"})", false},                 // the older flat form
      {R"({"servers":{"A":{"access_token":3}}})", false},    // a bad entry: the flat path reads on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parseCreds(c.body).unreadable.has_value(), c.unreadable) << c.body;
  }
}

class KeyringOverBrokenFile : public test::ConfigDirTest {
 protected:
  KeyringOverBrokenFile() : test::ConfigDirTest(false) { fake_.Install(); }
  testsupport::FakeKeyring fake_;
};

// A save the credential store takes removes this server's entry from the files; a file it
// cannot read is left as it is instead of being removed as "empty".
TEST_F(KeyringOverBrokenFile, StoreSaveLeavesAnUnreadableFileAlone) {
  std::filesystem::create_directories(Dir());
  WriteFile(Path("credentials.json"), kTruncatedCreds);
  ASSERT_TRUE(SaveTokens(SampleTokens("k")));
  EXPECT_EQ(ReadFile(Path("credentials.json")), kTruncatedCreds);
  EXPECT_EQ(*LoadTokens(), SampleTokens("k")) << "the store's record comes first";
}

}  // namespace
}  // namespace quibo::cliconfig
