/*
 * Gives the token and context tests a private environment and plain file helpers. The fixture's
 * constructor points the process environment at a fresh folder and shortens the keyring limit
 * before a test body runs; destruction puts both back. The environment and that limit are
 * process-wide, so two fixtures must not overlap on different threads.
 */
#pragma once

#include <QByteArray>
#include <QTemporaryDir>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"

namespace quibo::cliconfig::test {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Left empty when the variable was unset, so the destructor can tell unset from set to "".
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name).toStdString();
    if (value) qputenv(name, QByteArray::fromStdString(*value));
    else qunsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) qputenv(name_, QByteArray::fromStdString(*old_));
    else qunsetenv(name_);
  }

 private:
  // Only the pointer is kept: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline unsigned Mode(const std::string& path) {
  // Zeroed so that a failed stat yields mode 0.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

inline Tokens SampleTokens(const std::string& access, const std::string& email = "") {
  Tokens t;
  t.AccessToken = access;
  t.RefreshToken = "refresh-" + access;
  // Fraction and offset exercise the encoder: this prints as 2031-05-06T07:08:09.12+02:00.
  t.AccessExpiresAt = quibo::Time::FromCivil(2031, 5, 6, 7, 8, 9, 120'000'000, 2 * 3600);
  t.RefreshExpiresAt = quibo::Time::FromCivil(2031, 6, 1);
  t.UserID = "user-" + access;
  t.UserEmail = email;
  return t;
}

// A temporary QUIBO_CONFIG_DIR, with the keyring switched off unless asked otherwise; the
// keyring time limit is kept short so hung calls cost little.
class ConfigDirTest : public ::testing::Test {
 protected:
  explicit ConfigDirTest(bool keyring_off = true)
      : config_dir_("QUIBO_CONFIG_DIR", dir_.path().toStdString() + "/cfg"),
        no_keyring_("QUIBO_NO_KEYRING", keyring_off ? std::optional<std::string>("1") : std::nullopt) {
    old_limit_ = SetKeyringTimeoutForTesting(std::chrono::milliseconds(300));
  }
  ~ConfigDirTest() override { SetKeyringTimeoutForTesting(old_limit_); }

  // The cfg subfolder is not created here; a test calling WriteFile first must create it.
  std::string Dir() const { return dir_.path().toStdString() + "/cfg"; }
  std::string Path(const std::string& name) const { return detail::JoinPath(Dir(), name); }
  void SaveServers(const std::vector<std::string>& names, const std::string& active) {
    Context c;
    for (const auto& n : names) c.Servers.push_back({n, "https://" + n + ".example"});
    c.ActiveServer = active;
    Result<void> saved = SaveContext(c);
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // Must stay declared before config_dir_, whose initialiser reads its path.
  QTemporaryDir dir_;
  ScopedEnv config_dir_;
  ScopedEnv no_keyring_;
  std::chrono::milliseconds old_limit_{};
};

}  // namespace quibo::cliconfig::test
