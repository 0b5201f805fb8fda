// credentials.json across the configuration folders.
#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"
#include "clilog/format.h"

namespace quibo::cliconfig::detail {
namespace {

void EncodeCreds(JsonWriter& w, const std::map<std::string, Tokens>& servers) {
  w.BeginObject().Key("servers").BeginObject();
  for (const auto& [name, t] : servers) {  // std::map: names in sorted order
    w.Key(name);
    EncodeTokens(w, t);
  }
  w.EndObject().EndObject();
}

// The file of one folder: absent, untrusted (outside the first folder) and unreadable are told
// apart by the caller through found and the error.
Result<FirstFile> ReadCredsIn(const Folders& folders, std::size_t i) {
  const std::string path = JoinPath(folders.paths[i], kCredsFile);
  Result<std::string> data = folders.Read(path);
  if (!data) {
    if (data.error().Is(ErrFileAbsent)) return FirstFile{};
    return clilog::Errorf("read %s: %w", path, data.error());
  }
  if (i > 0 && !(folders.trusted && folders.trusted(path))) return FirstFile{};
  return FirstFile{true, path, std::move(*data)};
}

Result<void> keepUnreadableCreds(const Folders& folders, const std::string& path) {
  Result<std::string> data = folders.Read(path);
  if (!data || !parseCreds(*data).unreadable) return {};
  return keepBadCopy(path);
}

Result<void> RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(ToPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return clilog::Errorf("remove %s: %w", path, Error::New(ec.message()));
  }
  return {};
}

}  // namespace

Result<Tokens> loadCredsFromPaths(const Folders& folders, const std::string& key) {
  Result<FirstFile> file = readFirstExisting(folders, kCredsFile);
  if (!file) return file.error();
  if (!file->found) return Tokens{};
  CredsFile creds = parseCreds(file->data);
  if (creds.unreadable) return clilog::Errorf("parse %s: %w", file->path, *creds.unreadable);
  if (auto it = creds.servers.find(key); it != creds.servers.end() && !it->second.AccessToken.empty()) {
    return it->second;
  }
  if (!creds.legacy.AccessToken.empty()) return creds.legacy;
  return Tokens{};
}

// A file that exists but cannot be read stops the merge: writing the merge over it would lose
// every other server's tokens in it.
Result<MergedCreds> mergeCredsAcrossPaths(const Folders& folders) {
  MergedCreds merged;
  for (std::size_t i = 0; i < folders.paths.size(); ++i) {
    Result<FirstFile> file = ReadCredsIn(folders, i);
    if (!file) return file.error();
    if (!file->found) continue;
    CredsFile creds = parseCreds(file->data);
    for (auto& [name, t] : creds.servers) merged.servers.emplace(name, std::move(t));
    if (merged.legacy.AccessToken.empty() && !creds.legacy.AccessToken.empty()) {
      merged.legacy = std::move(creds.legacy);
    }
  }
  return merged;
}

// Always the per-user folder: any user can write to the machine-wide folder, so tokens put
// there could be read by others.
std::string selectTokensSaveDir(const Folders& folders) { return folders.paths.front(); }

Result<void> saveCredsToPaths(const Folders& folders, const std::string& active_key,
                              const std::string& name, const Tokens& t) {
  Result<MergedCreds> merged = mergeCredsAcrossPaths(folders);
  if (!merged) return merged.error();
  if (!merged->legacy.AccessToken.empty() && merged->servers.count(active_key) == 0) {
    merged->servers[active_key] = merged->legacy;
  }
  merged->servers[name] = t;
  const std::string dir = selectTokensSaveDir(folders);
  if (Result<void> r = MkdirAll(dir, kPrivateDirMode); !r) return r;
  // The file about to be replaced could not be read: its bytes stay beside it.
  if (Result<void> r = keepUnreadableCreds(folders, JoinPath(dir, kCredsFile)); !r) return r;
  return writeJSONAtomic(JoinPath(dir, kCredsFile),
                         [&](JsonWriter& w) { EncodeCreds(w, merged->servers); }, kPrivateFileMode);
}

// Only the per-user folder's file is changed; see selectTokensSaveDir.
Result<void> clearCredsFromPaths(const Folders& folders, const std::string& name, bool for_active) {
  const std::string path = JoinPath(folders.paths.front(), kCredsFile);
  Result<std::string> data = folders.Read(path);
  if (!data) {
    if (data.error().Is(ErrFileAbsent)) return {};
    return clilog::Errorf("read %s: %w", path, data.error());
  }
  CredsFile creds = parseCreds(*data);
  // A file that cannot be read is neither rewritten nor removed here.
  if (creds.unreadable) return clilog::Errorf("parse %s: %w", path, *creds.unreadable);
  if (!creds.servers.empty()) {
    creds.servers.erase(name);
    if (creds.servers.empty()) return RemoveFile(path);
    return writeJSONAtomic(path, [&](JsonWriter& w) { EncodeCreds(w, creds.servers); },
                           kPrivateFileMode);
  }
  if (creds.legacy.AccessToken.empty() || for_active) return RemoveFile(path);
  return {};
}

Result<void> removeCredsFiles(const Folders& folders) {
  Result<void> first;
  for (const std::string& dir : folders.paths) {
    Result<void> r = RemoveFile(JoinPath(dir, kCredsFile));
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace quibo::cliconfig::detail
