/*
 * Decides which folders hold the configuration and reads, copies and writes the files in them.
 * SystemFolders turns the environment, the user's directory and the platform into an ordered list,
 * and readFirstExisting walks it to the first usable copy, exempting the first folder from the
 * ownership check. writeJSONAtomic completes a temporary file beside the target before renaming
 * it, so the target's folder must exist by then; MkdirAll can create it.
 */
#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace detail {
namespace {

// An unset variable and an empty one both come back empty, which resolveConfigPaths takes as not
// given.
std::string Getenv(const char* name) {
  const QByteArray v = qgetenv(name);
  return std::string(v.constData(), static_cast<std::size_t>(v.size()));
}

Error FromErrorCode(const std::error_code& ec) { return Error::New(ec.message()); }

// Qt's flags have their own bit values, so the mode is translated bit by bit: 0600 becomes
// ReadOwner and WriteOwner.
QFileDevice::Permissions QtPermissions(std::filesystem::perms mode) {
  const unsigned m = static_cast<unsigned>(mode);
  QFileDevice::Permissions p;
  if (m & 0400) p |= QFileDevice::ReadOwner;
  if (m & 0200) p |= QFileDevice::WriteOwner;
  if (m & 0100) p |= QFileDevice::ExeOwner;
  if (m & 040) p |= QFileDevice::ReadGroup;
  if (m & 020) p |= QFileDevice::WriteGroup;
  if (m & 010) p |= QFileDevice::ExeGroup;
  if (m & 04) p |= QFileDevice::ReadOther;
  if (m & 02) p |= QFileDevice::WriteOther;
  if (m & 01) p |= QFileDevice::ExeOther;
  return p;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  return FromPath(ToPath(dir) / ToPath(name));
}

std::vector<std::string> resolveConfigPaths(const std::string& quibo_config_dir,
                                            const std::string& program_data,
                                            const std::string& system,
                                            const std::string& user_dir) {
  // The override replaces the whole list, so the machine-wide folder is not searched, and as the
  // first entry it needs no ownership check.
  if (!quibo_config_dir.empty()) return {quibo_config_dir};
  std::vector<std::string> paths{JoinPath(user_dir, "quibo")};
  if (system == "windows") {
    paths.push_back(JoinPath(program_data.empty() ? std::string("C:\\ProgramData") : program_data,
                             "quibo"));
  }
  return paths;
}

Result<Folders> SystemFolders() {
  Result<std::string> user_dir = UserConfigDir();
  if (!user_dir) return clilog::Errorf("locate user config dir: %w", user_dir.error());
  Folders f;
  f.paths = resolveConfigPaths(Getenv("QUIBO_CONFIG_DIR"), Getenv("ProgramData"), SystemName(),
                               *user_dir);
  f.trusted = MachineFileTrusted;
  return f;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    // Only a failed open needs the extra look to tell absence from other failures.
    std::error_code ec;
    // ec is there to keep status from throwing; the file type alone decides.
    const auto status = std::filesystem::status(ToPath(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) return ErrFileAbsent;
    return Error::New(file.errorString().toStdString());
  }
  const QByteArray data = file.readAll();
  // readAll returns whatever it got before a failure, so without this check a partial file would
  // pass as a whole one.
  if (file.error() != QFileDevice::NoError) return Error::New(file.errorString().toStdString());
  return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

Result<std::string> Folders::Read(const std::string& path) const {
  return read ? read(path) : ReadWholeFile(path);
}

Result<FirstFile> readFirstExisting(const Folders& folders, const std::string& name) {
  for (std::size_t i = 0; i < folders.paths.size(); ++i) {
    const std::string path = JoinPath(folders.paths[i], name);
    Result<std::string> data = folders.Read(path);
    if (!data) {
      if (data.error().Is(ErrFileAbsent)) continue;
      return clilog::Errorf("read %s: %w", path, data.error());
    }
    // With no trusted function set, files beyond the first folder are all skipped.
    if (i > 0 && !(folders.trusted && folders.trusted(path))) continue;
    return FirstFile{true, path, std::move(*data)};
  }
  // Finding nothing is a success with found left false, so callers must test found before using
  // data.
  return FirstFile{};
}

Result<void> keepBadCopy(const std::string& path) {
  const std::string bad = path + ".bad";
  QFile from(QString::fromStdString(path));
  if (!from.open(QIODevice::ReadOnly)) {
    return clilog::Errorf("keep %s: %w", bad, Error::New(from.errorString().toStdString()));
  }
  const QByteArray bytes = from.readAll();
  // The copy may hold tokens: it is created for its owner alone (mode 0600, on Windows an ACL
  // for the user), never copied with the original's access rights.
  std::error_code ec;
  // NewOnly refuses an existing file, so the older copy has to go first. If it cannot be removed,
  // the open below reports the failure.
  std::filesystem::remove(ToPath(bad), ec);
  QFile to(QString::fromStdString(bad));
  if (!to.open(QIODevice::WriteOnly | QIODevice::NewOnly,
               QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      to.write(bytes) != bytes.size() || !to.flush()) {
    return clilog::Errorf("keep %s: %w", bad, Error::New(to.errorString().toStdString()));
  }
  return {};
}

Result<void> MkdirAll(const std::string& dir, std::filesystem::perms mode) {
  std::error_code exists_ec;
  if (std::filesystem::is_directory(ToPath(dir), exists_ec)) return {};
  std::filesystem::path built;
  // Builds the path one part at a time: for /home/u/.config/quibo with only /home/u present, the
  // first two parts are skipped, then .config and quibo are created in turn.
  for (const auto& part : ToPath(dir)) {
    built /= part;
    // "/", "C:", "C:/": never made here (a drive name alone does not even read as a folder).
    if (built == built.root_path()) continue;
    std::error_code ec;
    if (std::filesystem::is_directory(built, ec)) continue;
    // A false return without an error means the folder appeared since the check above, which is no
    // failure.
    if (!std::filesystem::create_directory(built, ec) && ec) {
      return clilog::Errorf("mkdir %s: %w", dir, FromErrorCode(ec));
    }
    // The process umask may have cut down the mode at creation, so it is set again explicitly.
    std::filesystem::permissions(built, mode, ec);
  }
  return {};
}

Result<void> writeJSONAtomic(const std::string& path,
                             const std::function<void(JsonWriter&)>& encode,
                             std::filesystem::perms mode) {
  JsonWriter w(JsonStyle::Indented);
  encode(w);
  Result<std::string> doc = w.Finish();
  // An encoding failure ends here, before anything on disk has changed.
  if (!doc) return clilog::Errorf("marshal: %w", doc.error());

  const std::filesystem::path target = ToPath(path);
  const std::filesystem::path dir = target.parent_path();
  const std::string base = FromPath(target.filename());
  QFile tmp;
  std::string tmp_path;
  // The file starts with the final mode so a secret is never readable by others, not even
  // between creation and the chmod below.
  const QFileDevice::Permissions create_mode =
      QtPermissions(mode) | QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name stays in the target's folder because a rename cannot cross file systems;
    // config.json might get config.json.123.tmp.
    tmp_path = FromPath(dir / ToPath(base + "." + std::to_string(QRandomGenerator::global()->generate()) + ".tmp"));
    tmp.setFileName(QString::fromStdString(tmp_path));
    if (tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly, create_mode)) break;
    // Only a name already taken is worth another attempt; any other cause, such as a missing
    // folder, is returned at once.
    if (tmp.error() != QFileDevice::OpenError || !QFile::exists(tmp.fileName())) {
      return clilog::Errorf("create temp: %w", Error::New(tmp.errorString().toStdString()));
    }
  }
  if (!tmp.isOpen()) return clilog::Errorf("create temp: %w", Error::New("no free name"));

  // Removes the temporary file on every failure path; a successful rename disarms it.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      if (path.empty()) return;
      std::error_code ec;
      std::filesystem::remove(ToPath(path), ec);
    }
  } cleanup{tmp_path};

  if (tmp.write(doc->data(), static_cast<qint64>(doc->size())) != static_cast<qint64>(doc->size()) ||
      !tmp.flush()) {
    // Saved before closing, because close resets the device's error string.
    const std::string why = tmp.errorString().toStdString();
    tmp.close();
    return clilog::Errorf("write %s: %w", tmp_path, Error::New(why));
  }
  // Closed before the rename, since Windows would refuse to move a file that is still open here.
  tmp.close();
  if (tmp.error() != QFileDevice::NoError) {
    return clilog::Errorf("close %s: %w", tmp_path, Error::New(tmp.errorString().toStdString()));
  }
  std::error_code ec;
  // Sets the exact mode, as the umask may have removed bits and create_mode may have added owner
  // access. Doing it before the rename means the target never appears with other rights.
  std::filesystem::permissions(ToPath(tmp_path), mode, ec);
  if (ec) return clilog::Errorf("chmod %s: %w", tmp_path, FromErrorCode(ec));
  // Until this succeeds the old target is untouched, so a failure in any step above leaves the
  // previous content in place.
  ec = ReplaceFile(ToPath(tmp_path), target);
  if (ec) return clilog::Errorf("rename %s -> %s: %w", tmp_path, path, FromErrorCode(ec));
  cleanup.path.clear();
  return {};
}

}  // namespace detail

Result<std::vector<std::string>> LookupPaths() {
  Result<detail::Folders> f = detail::SystemFolders();
  if (!f) return f.error();
  return f->paths;
}

Result<std::string> Dir() {
  Result<std::vector<std::string>> paths = LookupPaths();
  if (!paths) return paths.error();
  // front() relies on resolveConfigPaths returning at least one folder in every case.
  return paths->front();
}

}  // namespace quibo::cliconfig
