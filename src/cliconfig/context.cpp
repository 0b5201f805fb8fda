/*
 * Reads, repairs and writes the configuration context kept as JSON. Loading goes from the first
 * file found through DecodeContext to migrate, which makes sure that there is at least one server
 * and that the active one exists. Saving goes through EncodeContext and first keeps a copy of an
 * old file that does not decode. The functions in detail take the folders as an argument and do no
 * locking; the public ones look the folders up, and those that write hold the context mutex while
 * they work.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "cliconfig/internal.h"
#include "cliconfig/json_read.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace detail {
namespace {

ServerEntry DefaultServer() { return ServerEntry{kDefaultServerName, kDefaultEndpoint}; }

bool hasServer(const Context& ctx, const std::string& name) {
  for (const ServerEntry& s : ctx.Servers) {
    if (s.Name == name) return true;
  }
  return false;
}

std::string Trim(std::string s) {
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Problems with single fields are reported through out.err while reading goes on, so value may be
// partly filled when err is set. Callers have to look at err before they use value.
Decoded<Context> DecodeContext(std::string_view json) {
  Decoded<Context> out;
  QJsonParseError perr;
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(json.data(), static_cast<qsizetype>(json.size())), &perr);
  if (perr.error != QJsonParseError::NoError) {
    out.err = Error::New(perr.errorString().toStdString() + " at offset " +
                         std::to_string(perr.offset));
    return out;
  }
  if (!doc.isObject()) {
    out.err = Error::New("json: cannot unmarshal non-object into the context");
    return out;
  }
  const QJsonObject obj = doc.object();
  FieldReader r(obj, out.err);
  Context& c = out.value;
  const QJsonValue servers = obj.value(QLatin1String("servers"));
  if (servers.isArray()) {
    for (const QJsonValue& item : servers.toArray()) {
      ServerEntry e;
      if (item.isObject()) {
        const QJsonObject so = item.toObject();
        FieldReader sr(so, out.err);
        sr.String("name", e.Name);
        sr.String("url", e.URL);
      } else if (!item.isNull()) {
        // One entry of the wrong type is reported and skipped. A null entry is no error: it is
        // added with empty fields, and dedupeServers drops it later for its empty name.
        r.Fail("servers", "ServerEntry", item);
        continue;
      }
      c.Servers.push_back(std::move(e));
    }
  } else if (!servers.isUndefined() && !servers.isNull()) {
    r.Fail("servers", "[]ServerEntry", servers);
  }
  r.String("active_server", c.ActiveServer);
  r.String("server", c.Server);
  r.String("owner_user_id", c.OwnerUserID);
  r.String("org_id", c.OrgID);
  r.String("tenant_id", c.TenantID);
  r.String("team_id", c.TeamID);
  r.String("deployment", c.Deployment);
  const QJsonValue byServer = obj.value(QLatin1String("server_deployments"));
  if (byServer.isObject()) {
    const QJsonObject o = byServer.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      // A value that is not a string is passed over without an error, unlike a server_deployments
      // that is itself of the wrong type.
      if (it.value().isString()) {
        c.ServerDeployments[it.key().toStdString()] = it.value().toString().toStdString();
      }
    }
  } else if (!byServer.isUndefined() && !byServer.isNull()) {
    r.Fail("server_deployments", "map[string]string", byServer);
  }
  r.String("drone_mavlink", c.DroneMavlink);
  r.String("drone_rtsp", c.DroneRTSP);
  r.String("video_mode", c.VideoMode);
  r.Int("rtp_sink_port", c.RTPSinkPort);
  r.String("rtp_codec", c.RTPCodec);
  return out;
}

// Uses the same keys as DecodeContext, and the two must change together. Leaving out empty fields
// and a zero port loses nothing, because a missing key leaves the default when read back.
void EncodeContext(JsonWriter& w, const Context& c) {
  w.BeginObject();
  if (!c.Servers.empty()) {
    w.Key("servers").BeginArray();
    for (const ServerEntry& s : c.Servers) {
      w.BeginObject().StringField("name", s.Name).StringField("url", s.URL).EndObject();
    }
    w.EndArray();
  }
  w.StringFieldOmitEmpty("active_server", c.ActiveServer);
  w.StringFieldOmitEmpty("server", c.Server);
  w.StringFieldOmitEmpty("owner_user_id", c.OwnerUserID);
  w.StringFieldOmitEmpty("org_id", c.OrgID);
  w.StringFieldOmitEmpty("tenant_id", c.TenantID);
  w.StringFieldOmitEmpty("team_id", c.TeamID);
  w.StringFieldOmitEmpty("deployment", c.Deployment);
  if (!c.ServerDeployments.empty()) {
    w.Key("server_deployments").BeginObject();
    for (const auto& [server, id] : c.ServerDeployments) w.StringField(server, id);
    w.EndObject();
  }
  w.StringFieldOmitEmpty("drone_mavlink", c.DroneMavlink);
  w.StringFieldOmitEmpty("drone_rtsp", c.DroneRTSP);
  w.StringFieldOmitEmpty("video_mode", c.VideoMode);
  if (c.RTPSinkPort != 0) w.IntField("rtp_sink_port", c.RTPSinkPort);
  w.StringFieldOmitEmpty("rtp_codec", c.RTPCodec);
  w.EndObject();
}

// Keeps what stands between the scheme and the first "/", "?" or "#", port included:
// cam.local:8443/api gives cam.local:8443. If nothing is left, the default name is used, so the
// result is never empty.
std::string serverNameFromURL(const std::string& url) {
  std::string s = url;
  if (const auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (const auto p = s.find_first_of("/?#"); p != std::string::npos) s = s.substr(0, p);
  s = Trim(s);
  return s.empty() ? std::string(kDefaultServerName) : s;
}

// The first entry of a name wins and the order is kept, which matters because migrate falls back
// to the first server.
std::vector<ServerEntry> dedupeServers(const std::vector<ServerEntry>& servers) {
  std::vector<ServerEntry> out;
  for (const ServerEntry& s : servers) {
    if (s.Name.empty()) continue;
    bool seen = false;
    for (const ServerEntry& kept : out) seen = seen || kept.Name == s.Name;
    if (!seen) out.push_back(s);
  }
  return out;
}

// The steps build on each other: the old single server is taken over before its field is cleared,
// and the list is complete before the active name is checked against it. Running it again on the
// result changes nothing.
void migrate(Context& c) {
  if (c.Servers.empty()) {
    c.Servers = c.Server.empty()
                    ? std::vector<ServerEntry>{DefaultServer()}
                    : std::vector<ServerEntry>{ServerEntry{serverNameFromURL(c.Server), c.Server}};
  }
  // Cleared even when the list was already filled, so the old field is not written by the next
  // save.
  c.Server.clear();
  c.Servers = dedupeServers(c.Servers);
  // Removing nameless entries can empty the list, and front() on the next line needs at least one.
  if (c.Servers.empty()) c.Servers.push_back(DefaultServer());
  if (c.ActiveServer.empty() || !hasServer(c, c.ActiveServer)) c.ActiveServer = c.Servers.front().Name;
}

// Without a file the result is a context holding just the default server. What migrate changes
// stays in memory until someone saves.
Result<Context> LoadContextFrom(const Folders& folders) {
  Result<FirstFile> file = readFirstExisting(folders, kConfigFile);
  if (!file) return file.error();
  Context c;
  if (file->found) {
    Decoded<Context> d = DecodeContext(file->data);
    if (d.err) return clilog::Errorf("parse config.json: %w", *d.err);
    c = std::move(d.value);
  }
  migrate(c);
  return c;
}

// Needs at least one folder and writes only to the first, even if the context was loaded from a
// later one. The caller must hold ContextWriteMutex, since the check of the old file and the write
// belong together.
Result<void> SaveContextTo(const Folders& folders, const Context& ctx) {
  const std::string& dir = folders.paths.front();
  if (Result<void> r = MkdirAll(dir, kDirMode); !r) return r;
  const std::string path = JoinPath(dir, kConfigFile);
  // A file that could not be read keeps its bytes beside the new one.
  if (Result<std::string> old = folders.Read(path); old && DecodeContext(*old).err) {
    if (Result<void> r = keepBadCopy(path); !r) return r;
  }
  // Private: drone_rtsp may carry a camera pass phrase.
  return writeJSONAtomic(path,
                         [&](JsonWriter& w) { EncodeContext(w, ctx); }, kPrivateFileMode);
}

}  // namespace detail

Result<Context> LoadContext() {
  Result<detail::Folders> f = detail::SystemFolders();
  if (!f) return f.error();
  return detail::LoadContextFrom(*f);
}

// Takes the lock so that no save in this process replaces the file between the check and the copy.
Result<std::string> KeepUnreadableContext() {
  std::lock_guard lock(detail::ContextWriteMutex());
  Result<detail::Folders> f = detail::SystemFolders();
  if (!f) return f.error();
  const std::string path = detail::JoinPath(f->paths.front(), detail::kConfigFile);
  Result<std::string> data = f->Read(path);
  // A file that cannot be read from disk also gives "": only bytes that were read and did not
  // decode are kept.
  if (!data || !detail::DecodeContext(*data).err) return std::string();
  if (Result<void> r = detail::keepBadCopy(path); !r) return r.error();
  return path + ".bad";
}

// Replaces the whole file with ctx, including fields changed by others since ctx was loaded. To
// change single fields use UpdateContext, which loads afresh under the lock.
Result<void> SaveContext(const Context& ctx) {
  std::lock_guard lock(detail::ContextWriteMutex());
  Result<detail::Folders> f = detail::SystemFolders();
  if (!f) return f.error();
  return detail::SaveContextTo(*f, ctx);
}

// An unknown name makes the callback fail, so nothing is written. Without that check the name
// would be saved and then replaced by the first server's in migrate on the next load.
Result<void> SetActiveServer(const std::string& name) {
  Result<Context> saved = UpdateContext([&](Context& ctx) -> Result<void> {
    for (const ServerEntry& s : ctx.Servers) {
      if (s.Name == name) {
        ctx.ActiveServer = name;
        return {};
      }
    }
    return clilog::Errorf("no configured server named %q", name);
  });
  if (!saved) return saved.error();
  return {};
}

std::string ActiveServerDeployment(const Context& ctx) {
  auto it = ctx.ServerDeployments.find(ctx.ActiveServer);
  return it == ctx.ServerDeployments.end() ? std::string() : it->second;
}

// The fallbacks serve a context that has not been through migrate: first the front server, then
// the built-in endpoint.
std::string ActiveServerURL(const Context& ctx) {
  for (const ServerEntry& s : ctx.Servers) {
    if (s.Name == ctx.ActiveServer) return s.URL;
  }
  if (!ctx.Servers.empty()) return ctx.Servers.front().URL;
  return kDefaultEndpoint;
}

}  // namespace quibo::cliconfig
