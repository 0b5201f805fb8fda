#pragma once

// Small secrets of the program's own (an RTSP camera's pass phrase, say) for when the OS
// credential store cannot hold them: secrets.json beside credentials.json in the per-user
// configuration folder, readable and writable by the user alone (0600), never config.json.

#include <string>

#include "base/result.h"

namespace quibo::cliconfig {

// The secret filed under name; ErrNotFound (keyring.h) when the file or the entry is absent.
Result<std::string> LoadSecret(const std::string& name);
// Files value under name, every other entry kept; an empty value removes the entry, and the
// file goes with its last entry.
Result<void> SaveSecret(const std::string& name, const std::string& value);
// Where SaveSecret writes; empty when the folders cannot be determined.
std::string SecretsFilePath();

}  // namespace quibo::cliconfig
