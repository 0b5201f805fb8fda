/*
 * Keeps named secrets in one JSON object on disk, read whole and written whole, with nothing held
 * in memory between calls. LoadSecret and SaveSecret both work out the path afresh and read the
 * file into a map; a load then looks up one entry, while a save changes one and writes the map
 * back, or deletes the file once the map is empty. The two treat a file that cannot be read
 * differently: a load reports the error, a save sets a copy aside and starts from nothing.
 */
#include "cliconfig/secrets.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <map>
#include <system_error>

#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace {

constexpr char kSecretsFile[] = "secrets.json";

Result<std::string> secretsPath() {
  Result<detail::Folders> folders = detail::SystemFolders();
  if (!folders) return folders.error();
  return detail::JoinPath(detail::selectTokensSaveDir(*folders), kSecretsFile);
}

// The file's entries; an absent file has none. A file that is not a JSON object of strings is
// an error, so that it is never written over without a copy.
Result<std::map<std::string, std::string>> readSecrets(const std::string& path) {
  std::map<std::string, std::string> out;
  Result<std::string> data = detail::ReadWholeFile(path);
  if (!data) {
    // Absence counts as an empty map, so a first load ends in ErrNotFound and a first save can
    // create the file.
    if (data.error().Is(detail::ErrFileAbsent)) return out;
    return clilog::Errorf("read %s: %w", path, data.error());
  }
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data));
  if (!doc.isObject()) return clilog::Errorf("parse %s: not a JSON object", path);
  const QJsonObject obj = doc.object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().isString()) return clilog::Errorf("parse %s: %s is not a string", path, it.key().toStdString());
    out[it.key().toStdString()] = it.value().toString().toStdString();
  }
  return out;
}

}  // namespace

std::string SecretsFilePath() {
  Result<std::string> p = secretsPath();
  return p ? *p : std::string();
}

Result<std::string> LoadSecret(const std::string& name) {
  Result<std::string> path = secretsPath();
  if (!path) return path.error();
  Result<std::map<std::string, std::string>> all = readSecrets(*path);
  if (!all) return all.error();
  auto it = all->find(name);
  if (it == all->end()) return Error(ErrNotFound);
  return it->second;
}

Result<void> SaveSecret(const std::string& name, const std::string& value) {
  Result<std::string> path = secretsPath();
  if (!path) return path.error();
  Result<std::map<std::string, std::string>> all = readSecrets(*path);
  if (!all) {
    // If the copy cannot be kept, the save stops here and nothing is written. With an empty value
    // the fresh map has nothing to erase, so the call then returns without writing either.
    if (Result<void> kept = detail::keepBadCopy(*path); !kept) return kept;
    all = std::map<std::string, std::string>{};
  }
  if (value.empty()) {
    // Removing a name that is not filed succeeds without touching the disk, so no file is created
    // just to record a removal.
    if (all->erase(name) == 0) return {};
    if (all->empty()) {
      std::error_code ec;
      std::filesystem::remove(detail::ToPath(*path), ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return clilog::Errorf("remove %s: %s", *path, ec.message());
      }
      return {};
    }
  } else {
    (*all)[name] = value;
  }
  const std::string dir = std::filesystem::path(detail::ToPath(*path)).parent_path().string();
  // The folder may not exist before the first save, and the write below needs it.
  if (Result<void> r = detail::MkdirAll(dir, detail::kPrivateDirMode); !r) return r;
  return detail::writeJSONAtomic(
      *path,
      [&](JsonWriter& w) {
        w.BeginObject();
        for (const auto& [k, v] : *all) w.Key(k).String(v);
        w.EndObject();
      },
      detail::kPrivateFileMode);
}

}  // namespace quibo::cliconfig
