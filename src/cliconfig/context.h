#pragma once

// The configuration context (config.json) and the configuration folders it shares with the
// token store. Nothing is cached: every call reads or writes the file anew.

#include <cstdint>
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

std::string ActiveServerURL(const Context& ctx);

// The "org_id" claim of a JWT access token, or "" when it cannot be read.
std::string OrgIDFromToken(const std::string& token);

}  // namespace quibo::cliconfig
