#pragma once

// The configuration context (config.json) and the configuration folders it shares with the
// token store. Nothing is cached: every call reads or writes the file anew.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace quibo::cliconfig {

inline constexpr char kDefaultServerName[] = "Default";
inline constexpr char kDefaultEndpoint[] = "https://api.quibocast.com";

struct ServerEntry {
  std::string Name;
  std::string URL;

  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

struct Context {
  std::vector<ServerEntry> Servers;
  std::string ActiveServer;
  std::string Server;  // older one-server layout; migrated away on load
  std::string OwnerUserID;
  std::string OrgID;
  std::string TenantID;
  std::string TeamID;
  std::string Deployment;
  // The deployment last chosen on each server, by server name ("server_deployments", left out
  // when empty).
  std::map<std::string, std::string> ServerDeployments;
  std::string DroneMavlink;
  std::string DroneRTSP;
  std::string VideoMode;
  std::int64_t RTPSinkPort = 0;
  std::string RTPCodec;

  friend bool operator==(const Context&, const Context&) = default;
};

// The configuration folders, per-user first: QUIBO_CONFIG_DIR alone when it is set; else
// <user config dir>/quibo and, on Windows, <ProgramData>/quibo.
Result<std::vector<std::string>> LookupPaths();
// The first configuration folder.
Result<std::string> Dir();

Result<Context> LoadContext();
// Writes ctx as it is (no migration) to config.json in the first folder, mode 0600.
Result<void> SaveContext(const Context& ctx);
Result<void> SetActiveServer(const std::string& name);
// When the first folder's config.json is there but cannot be read, copies its bytes to
// config.json.bad beside it (as a save would before writing anew) and returns that path; ""
// when there is nothing to keep.
Result<std::string> KeepUnreadableContext();

std::string ActiveServerURL(const Context& ctx);
// The deployment last chosen on the active server; "" when none.
std::string ActiveServerDeployment(const Context& ctx);

// Loads the context, lets fn change it and saves the result, all under one process-wide lock
// that every writer of config.json in this process takes, so a change made on one thread is
// never undone by a save of an older copy on another. When fn fails nothing is written and its
// error is returned. Returns the context as saved.
Result<Context> UpdateContext(const std::function<Result<void>(Context&)>& fn);

// The per-user configuration directory the platform reports ($XDG_CONFIG_HOME or ~/.config,
// %APPDATA% on Windows), without the quibo folder.
Result<std::string> UserConfigDir();

// The "org_id" claim of a JWT access token, or "" when it cannot be read.
std::string OrgIDFromToken(const std::string& token);

}  // namespace quibo::cliconfig
