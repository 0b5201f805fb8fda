#pragma once

// The package's inner steps, shared by its files and open to its tests and fuzz target.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/time.h"
#include "cliconfig/context.h"
#include "cliconfig/tokens.h"

namespace quibo::cliconfig::detail {

inline constexpr char kConfigFile[] = "config.json";
inline constexpr char kCredsFile[] = "credentials.json";
inline constexpr char kLegacyKeyringUser[] = "default";

inline constexpr auto kDirMode = std::filesystem::perms(0755);
inline constexpr auto kPrivateDirMode = std::filesystem::perms(0700);
inline constexpr auto kPrivateFileMode = std::filesystem::perms(0600);

// The file does not exist (as opposed to any other read failure).
inline constexpr ErrorSentinel ErrFileAbsent{"file does not exist"};

// Whether a file outside the first folder may be read (see MachineFileTrusted).
using FileTrust = std::function<bool(const std::string& path)>;

// The configuration folders in search order. Files in any folder but the first are read only
// when trusted says so; nothing is ever written outside the first except to remove entries.
struct Folders {
  std::vector<std::string> paths;
  FileTrust trusted;
  // Reads one file (ReadWholeFile when unset); tests put failures in here.
  std::function<Result<std::string>(const std::string& path)> read;

  Result<std::string> Read(const std::string& path) const;
};

// The folders LookupPaths names, with the platform's ownership check.
Result<Folders> SystemFolders();

std::vector<std::string> resolveConfigPaths(const std::string& quibo_config_dir,
                                            const std::string& program_data,
                                            const std::string& system, const std::string& user_dir);

std::string JoinPath(const std::string& dir, const std::string& name);

// The whole file; ErrFileAbsent when it does not exist.
Result<std::string> ReadWholeFile(const std::string& path);

struct FirstFile {
  bool found = false;
  std::string path;
  std::string data;
};
// The first folder's copy of name, skipping absent files and untrusted ones outside the first
// folder; any other failure is "read <path>: <cause>".
Result<FirstFile> readFirstExisting(const Folders& folders, const std::string& name);

// Copies the file to <path>.bad (replacing an older copy, mode 0600), before a file the program
// could not read is written anew.
Result<void> keepBadCopy(const std::string& path);

// Creates dir and its missing parents, giving each one created the mode; a folder that exists
// keeps its mode.
Result<void> MkdirAll(const std::string& dir, std::filesystem::perms mode);

// Encodes through encode (indented, two spaces) into a temporary file beside path, gives it
// mode and renames it over path.
Result<void> writeJSONAtomic(const std::string& path,
                             const std::function<void(JsonWriter&)>& encode,
                             std::filesystem::perms mode);

// A decoded value and the first decoding failure; fields that did not fit are left unset.
template <typename T>
struct Decoded {
  T value;
  std::optional<Error> err;
};

// Context file.
Decoded<Context> DecodeContext(std::string_view json);
void EncodeContext(JsonWriter& w, const Context& ctx);
std::string serverNameFromURL(const std::string& url);
std::vector<ServerEntry> dedupeServers(const std::vector<ServerEntry>& servers);
void migrate(Context& ctx);
Result<Context> LoadContextFrom(const Folders& folders);
Result<void> SaveContextTo(const Folders& folders, const Context& ctx);
// Held by every write of config.json in this process (context_update.cpp).
std::mutex& ContextWriteMutex();

// Token records.
Decoded<Tokens> DecodeTokens(std::string_view json);
void EncodeTokens(JsonWriter& w, const Tokens& t);
Result<std::string> EncodeTokensCompact(const Tokens& t);

struct CredsFile {
  std::map<std::string, Tokens> servers;  // the "servers" form
  Tokens legacy;                           // the older flat form
  // Set when the file is not a JSON object at all (a truncated write, say): nothing in it can
  // be read, and it must not be replaced without a copy.
  std::optional<Error> unreadable;
};
CredsFile parseCreds(std::string_view data);

// credentials.json over the folders.
Result<Tokens> loadCredsFromPaths(const Folders& folders, const std::string& key);
struct MergedCreds {
  std::map<std::string, Tokens> servers;
  Tokens legacy;
};
Result<MergedCreds> mergeCredsAcrossPaths(const Folders& folders);
std::string selectTokensSaveDir(const Folders& folders);
Result<void> saveCredsToPaths(const Folders& folders, const std::string& active_key,
                              const std::string& name, const Tokens& t);
Result<void> clearCredsFromPaths(const Folders& folders, const std::string& name, bool for_active);
Result<void> removeCredsFiles(const Folders& folders);

// The ActiveServer of the loaded context, or "Default".
std::string activeServerKey();
std::string serverKeyringUser(const std::string& name);
bool keyringDisabled();

}  // namespace quibo::cliconfig::detail
