/*
 * Chooses where each server's tokens live: the credential store first, the credentials file when
 * the store fails or is switched off. A load tries the server's own store entry, then for the
 * active server the legacy entry, then the file. Because of that order a save must also clear the
 * copies it replaces, or a later load could return an older record. Clearing goes through the
 * store and the files even if one step fails.
 */
#include <QtGlobal>

#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace detail {
namespace {

// Keeps three outcomes apart: the store failed (handled false), the store answered with nothing or
// a record (handled true), or it answered with text that does not decode (handled true, err set).
struct KeyringRead {
  bool handled = false;  // found or not found; false means the store failed
  Tokens tokens;
  std::optional<Error> err;  // a found entry that is not a record
};

KeyringRead loadTokensKeyring(const std::string& user) {
  // The closure holds its own copy of user, so it does not depend on the caller's string staying
  // alive.
  Result<std::string> secret =
      WithKeyringTimeout([user]() { return keyringGet(kKeyringService, user); });
  KeyringRead out;
  if (!secret) {
    out.handled = secret.error().Is(ErrNotFound);
    return out;
  }
  out.handled = true;
  Decoded<Tokens> d = DecodeTokens(*secret);
  if (d.err) {
    out.err = clilog::Errorf("parse keychain blob: %w", *d.err);
    return out;
  }
  out.tokens = std::move(d.value);
  return out;
}

Result<void> saveTokensKeyring(const std::string& user, const Tokens& t) {
  Result<std::string> blob = EncodeTokensCompact(t);
  if (!blob) return clilog::Errorf("marshal tokens: %w", blob.error());
  return WithKeyringTimeout(
      [user, secret = std::move(*blob)]() { return keyringSet(kKeyringService, user, secret); });
}

// Done (deleted or never there) or the store's failure.
Result<void> clearTokensKeyring(const std::string& user) {
  Result<void> r = WithKeyringTimeout([user]() { return keyringDelete(kKeyringService, user); });
  if (!r && r.error().Is(ErrNotFound)) return {};
  return r;
}

// The result is dropped because the new record has already been saved by the time this is called.
void supersedeLegacyKeyring() { (void)clearTokensKeyring(kLegacyKeyringUser); }

void supersedeFileCreds(const Folders& folders, const std::string& name, bool for_active) {
  (void)clearCredsFromPaths(folders, name, for_active);
}

Result<Tokens> loadTokensFileFor(const std::string& key) {
  Result<Folders> folders = SystemFolders();
  if (!folders) return folders.error();
  return loadCredsFromPaths(*folders, key);
}

Result<void> saveTokensFileFor(const std::string& active_key, const std::string& name,
                               const Tokens& t) {
  Result<Folders> folders = SystemFolders();
  if (!folders) return folders.error();
  return saveCredsToPaths(*folders, active_key, name, t);
}

// An own entry that does not decode ends the load with an error, while a faulty legacy entry is
// passed over. A record without an access token counts as none, so the search goes on. If the
// store fails on the own entry, the legacy entry is not tried and the file answers.
Result<Tokens> loadTokensFor(const std::string& key, bool legacy_allowed) {
  if (!keyringDisabled()) {
    KeyringRead own = loadTokensKeyring(serverKeyringUser(key));
    if (own.handled) {
      if (own.err) return clilog::Errorf("keychain: %w", *own.err);
      if (!own.tokens.AccessToken.empty()) return own.tokens;
      if (legacy_allowed) {
        KeyringRead legacy = loadTokensKeyring(kLegacyKeyringUser);
        if (legacy.handled && !legacy.err && !legacy.tokens.AccessToken.empty()) {
          return legacy.tokens;
        }
      }
    }
  }
  return loadTokensFileFor(key);
}

}  // namespace

// A context that cannot be loaded is treated like one without an active server: both give the
// default name.
std::string activeServerKey() {
  Result<Context> ctx = LoadContext();
  if (!ctx || ctx->ActiveServer.empty()) return kDefaultServerName;
  return ctx->ActiveServer;
}

std::string serverKeyringUser(const std::string& name) { return "server:" + name; }

// Any non-empty value switches the store off, "0" included.
bool keyringDisabled() { return !qEnvironmentVariableIsEmpty("QUIBO_NO_KEYRING"); }

}  // namespace detail

Result<Tokens> LoadTokens() { return detail::loadTokensFor(detail::activeServerKey(), true); }

Result<Tokens> LoadTokensFor(const std::string& name) {
  return detail::loadTokensFor(name, name == detail::activeServerKey());
}

Result<void> SaveTokens(const Tokens& t) { return SaveTokensFor(detail::activeServerKey(), t); }

Result<void> SaveTokensFor(const std::string& name, const Tokens& t) {
  using namespace detail;
  // Read once, so the comparison and the file write below agree on which server is active.
  const std::string active = activeServerKey();
  const bool for_active = name == active;
  if (keyringDisabled()) return saveTokensFileFor(active, name, t);

  const std::string user = serverKeyringUser(name);
  // The older copies go only after the store has accepted the new record; until then they may be
  // the only ones.
  if (saveTokensKeyring(user, t)) {
    if (Result<Folders> folders = SystemFolders()) supersedeFileCreds(*folders, name, for_active);
    if (for_active) supersedeLegacyKeyring();
    return {};
  }
  // A load reads the store before the file, so an older record left in the store would hide
  // the one about to be written. Whatever the delete gives, the record is still kept.
  (void)clearTokensKeyring(user);
  Result<void> written = saveTokensFileFor(active, name, t);
  if (!written) return written;
  // With the own entry gone, a load would find the legacy entry before it reached the file just
  // written.
  if (for_active) supersedeLegacyKeyring();
  return {};
}

Result<void> ClearTokens() {
  using namespace detail;
  // Holds the first store failure while the remaining entries and the files are still cleared. At
  // the end it takes precedence over a file error.
  std::optional<Error> keyring_failure;
  if (!keyringDisabled()) {
    auto clear = [&](const std::string& user) {
      Result<void> r = clearTokensKeyring(user);
      if (!r && !keyring_failure) keyring_failure = clilog::Errorf("keychain: %w", r.error());
    };
    clear(kLegacyKeyringUser);
    if (Result<Context> ctx = LoadContext()) {
      for (const ServerEntry& s : ctx->Servers) clear(serverKeyringUser(s.Name));
    }
  }
  Result<void> files;
  if (Result<Folders> folders = SystemFolders()) {
    files = removeCredsFiles(*folders);
  } else {
    files = folders.error();
  }
  if (keyring_failure) return *keyring_failure;
  return files;
}

}  // namespace quibo::cliconfig
