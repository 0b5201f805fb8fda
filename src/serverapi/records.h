#pragma once

// The request and reply records of the cloud API, with their JSON forms.
//
// Replies: members missing from the reply (or null) leave a field empty or zero, members not
// listed are ignored, a member of the wrong JSON type fails the whole reply, and times must be
// RFC 3339 texts or null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quibo::serverapi {

// ---- requests (compact JSON, keys in this order) ----

struct LoginInitRequest {
  std::string RedirectURI;  // "redirect_uri": the loopback callback URL
  std::string State;        // "state"
};

// Every key is omitted when its text is empty.
struct ExchangeRequest {
  std::string Code;        // "code"
  std::string State;       // "state"
  std::string Pickup;      // "pickup"
  std::string Factor;      // "factor"; TokenExchange sends "google" when empty
  std::string Credential;  // "credential"
  std::string UserAgent;   // "user_agent": client label; browser sign-in sends "quibo-desktop"
};

struct ExchangePasteRequest {
  std::string Code;  // "code": the pasted code
};

struct RefreshRequest {
  std::string RefreshToken;  // "refresh_token"
};

// ---- replies ----

struct LoginInitResponse {
  std::string BrowserURL;           // "browser_url"
  std::string PasteURL;             // "paste_url"
  std::string PollHandle;           // "poll_handle"
  std::optional<Time> ExpiresAt;    // "expires_at"; empty when missing or null

  friend bool operator==(const LoginInitResponse&, const LoginInitResponse&) = default;
};

struct TokenPair {
  std::string AccessToken;                  // "access_token"
  std::int64_t AccessTokenExpiresAt = 0;    // "access_token_expires_at", Unix seconds
  std::string RefreshToken;                 // "refresh_token"
  std::int64_t RefreshTokenExpiresAt = 0;   // "refresh_token_expires_at", Unix seconds
  std::string UserID;                       // "user_id"
  std::string Email;                        // "email"

  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

struct Membership {
  std::string OrgID;     // "org_id"
  std::string TenantID;  // "tenant_id"
  std::string TeamID;    // "team_id"
  std::string Role;      // "role"

  friend bool operator==(const Membership&, const Membership&) = default;
};

struct MeResponse {
  std::string UserID;                   // "user_id"
  std::string Email;                    // "email"
  std::string DisplayName;              // "display_name"
  std::vector<Membership> Memberships;  // "memberships"

  friend bool operator==(const MeResponse&, const MeResponse&) = default;
};

struct Org {
  std::string ID;                  // "id"
  std::string Name;                // "name"
  std::string Tier;                // "tier"
  std::string BillingEmail;        // "billing_email"
  std::optional<Time> CreatedAt;   // "created_at"

  friend bool operator==(const Org&, const Org&) = default;
};

struct Deployment {
  std::string ID;                            // "id"
  std::string TenantID;                      // "tenant_id"
  std::string Name;                          // "label" (a member "name" is not read)
  std::string Status;                        // "status"
  std::string PairedSide;                    // "paired_side"
  std::string Tier;                          // "tier"
  std::optional<Time> CreatedAt;             // "created_at"
  std::vector<std::string> AccessTeamNames;  // "access_team_names"

  friend bool operator==(const Deployment&, const Deployment&) = default;
};

struct ConnectionInfo {
  std::string ServerAddress;  // "server_address": the relay server's host:port
  std::string SessionIDHex;   // "session_id_hex"
  std::string APIKeyHex;      // "api_key_hex"

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct AssetBrief {
  std::string ID;     // "id"
  std::string Label;  // "label"
  std::string Kind;   // "kind"

  friend bool operator==(const AssetBrief&, const AssetBrief&) = default;
};

struct SDImportResult {
  std::string AssetID;    // "asset_id"
  std::int64_t Records = 0;   // "records"
  std::int64_t Imported = 0;  // "imported"
  std::int64_t Skipped = 0;   // "skipped"
  bool Truncated = false;     // "truncated"

  friend bool operator==(const SDImportResult&, const SDImportResult&) = default;
};

}  // namespace quibo::serverapi
