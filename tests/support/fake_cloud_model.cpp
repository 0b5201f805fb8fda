/*
 * Plays a small cloud for tests: `Install` makes `Answer` the handler of a FakeCloudAPI, and
 * `Answer` serves sign-in, tokens, organisations, deployments and sensor assets from in-memory
 * tables. A request passes armed connection drops, then the sign-in page, then the token routes;
 * what remains needs a current access token. Test threads change the same tables that the server
 * thread reads, so `mu_` guards them and `Answer` holds it for the whole request. Minting
 * overwrites a user's entry in `live_`, and that alone makes the older tokens stale.
 */
#include "support/fake_cloud_model.h"

#include <cstdio>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>

namespace quibo::testsupport {
namespace {

// Shared by the whole process, so two models with the same users and serials still mint different
// tokens. The first model gets 1.
std::atomic<int> nextIssuer{1};

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

FakeHTTPReply apiError(int status, const char* code, const char* message) {
  return FakeHTTPReply::JSON(
      status, compact(QJsonObject{{"error", QJsonObject{{"code", code}, {"message", message}}}}));
}

long long nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// The result depends on the arguments alone, so a fresh serial is what makes a token unique.
// Base64url text holds no dot, which lets `OrgOf` find the payload between the first two dots. The
// last part repeats kind, issuer and serial in readable form: kind "a", issuer 1, serial 3 ends in
// "a1-3".
std::string tokenOf(int issuer, const std::string& kind, const std::string& user,
                    const std::string& org, int serial) {
  const QJsonObject payload{{"iss", issuer},
                            {"sub", QString::fromStdString(user)},
                            {"org_id", QString::fromStdString(org)},
                            {"typ", QString::fromStdString(kind)},
                            {"n", serial}};
  const QByteArray p =
      compact(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return "eyJhbGciOiJub25lIn0." + p.toStdString() + "." + kind + std::to_string(issuer) + "-" +
         std::to_string(serial);
}

}  // namespace

FakeCloudModel::FakeCloudModel() : issuer_(nextIssuer.fetch_add(1)) {}

// The handler keeps a plain pointer to this model, so the model must outlive any request the
// server may still pass to it. The page is built first because the token exchange in `Answer`
// reads its state. Installing again replaces the page.
void FakeCloudModel::Install(FakeCloudAPI& api) {
  {
    std::lock_guard lock(mu_);
    page_ = std::make_unique<FakeSignInPage>(api.BaseURL());
  }
  api.SetHandler([this](const FakeHTTPRequest& r) { return Answer(r); });
}

void FakeCloudModel::AddUser(FakeUser u) {
  std::lock_guard lock(mu_);
  // The first membership becomes the active organisation. A user without memberships gets no entry
  // here, so their tokens carry an empty "org_id".
  if (!u.memberships.empty()) active_org_[u.id] = u.memberships.front().org_id;
  users_.push_back(std::move(u));
}

void FakeCloudModel::SetDisplayName(const std::string& user_id, const std::string& name) {
  std::lock_guard lock(mu_);
  for (FakeUser& u : users_) {
    if (u.id == user_id) u.display_name = name;
  }
}

void FakeCloudModel::AddOrg(FakeOrg o) {
  std::lock_guard lock(mu_);
  orgs_.push_back(std::move(o));
}

void FakeCloudModel::SetTenant(FakeTenant t) {
  std::lock_guard lock(mu_);
  // std::move is only a cast here: the key is read from `t.id` before the assignment empties `t`.
  tenants_[t.id] = std::move(t);
}

void FakeCloudModel::SetTenantStatus(const std::string& tenant_id, int status) {
  std::lock_guard lock(mu_);
  // operator[] creates a tenant that is not there yet, so the id is filled in too and the status
  // may be set before the tenant's other data.
  tenants_[tenant_id].id = tenant_id;
  tenants_[tenant_id].status = status;
}

void FakeCloudModel::SetDeployments(const std::string& tenant_id, std::vector<FakeDeployment> list) {
  std::lock_guard lock(mu_);
  tenants_[tenant_id].id = tenant_id;
  tenants_[tenant_id].deployments = std::move(list);
}

void FakeCloudModel::RemoveDeployment(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& [tid, t] : tenants_) {
    std::erase_if(t.deployments, [&id](const FakeDeployment& d) { return d.id == id; });
  }
}

// Only arms the trap halfway: requests are dropped once a later switch sets `drop_armed_`. Calling
// it again restarts the count and ends a drop in progress; n = 0 turns it off.
void FakeCloudModel::DropAfterSwitch(int n, const std::string& path) {
  std::lock_guard lock(mu_);
  drop_after_switch_ = n;
  drop_armed_ = false;
  drop_path_ = path;
}

void FakeCloudModel::SetConnectionInfo(FakeConnectionInfo info) {
  std::lock_guard lock(mu_);
  connection_info_ = std::move(info);
}

void FakeCloudModel::SetSignInUser(const std::string& user_id) {
  std::lock_guard lock(mu_);
  signin_user_ = user_id;
}

std::string FakeCloudModel::IssuePasteCode(const std::string& user_id) {
  std::lock_guard lock(mu_);
  // Codes and tokens draw on one serial, so codes never repeat within a model but may skip
  // numbers: after a first mint the next code is "PASTE-2".
  const std::string code = "PASTE-" + std::to_string(++serial_);
  paste_codes_[code] = user_id;
  return code;
}

// Applies to later mints only; tokens already issued keep their expiry. Zero or a negative value
// mints tokens that are already expired, since the check asks for an expiry strictly after now.
void FakeCloudModel::SetAccessLifetime(long long seconds) {
  std::lock_guard lock(mu_);
  access_lifetime_ = seconds;
}

void FakeCloudModel::SetRefreshLifetime(long long seconds) {
  std::lock_guard lock(mu_);
  refresh_lifetime_ = seconds;
}

std::vector<FakeDeployment> FakeCloudModel::ManyDeployments(int n, const std::string& prefix) {
  std::vector<FakeDeployment> out;
  for (int i = 1; i <= n; ++i) {
    char id[32];
    // Four digits is a minimum width: 7 gives "dep_0007" and 12345 gives "dep_12345". The ids
    // therefore sort as text in numeric order only up to 9999.
    std::snprintf(id, sizeof id, "dep_%04d", i);
    out.push_back(FakeDeployment{id, prefix + " " + std::to_string(i), "provisioned"});
  }
  return out;
}

FakeCloudModel::Pair FakeCloudModel::Mint(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return mintLocked(user_id);
}

// Needs `mu_` held. The mutex is not recursive, so code running under `Answer` has to use this and
// not `Mint`, which would lock again.
FakeCloudModel::Pair FakeCloudModel::mintLocked(const std::string& user_id) {
  const std::string org = active_org_[user_id];
  ++serial_;
  Pair p;
  // Both tokens of a pair share one serial and differ by kind, for example "a1-4" and "r1-4".
  p.access = tokenOf(issuer_, "a", user_id, org, serial_);
  p.refresh = tokenOf(issuer_, "r", user_id, org, serial_);
  p.access_expires = nowSeconds() + access_lifetime_;
  p.refresh_expires = nowSeconds() + refresh_lifetime_;
  // Replaces the user's previous pair, so both old tokens stop matching at once, whatever their
  // expiry.
  live_[user_id] = Live{p.access, p.refresh, p.access_expires, p.refresh_expires};
  return p;
}

void FakeCloudModel::DropRefreshes(int n) {
  std::lock_guard lock(mu_);
  refresh_drops_ = n;
}

void FakeCloudModel::ExpireAccess() {
  std::lock_guard lock(mu_);
  // An empty access text marks the token as expired, and `userOfBearer` skips such entries. The
  // refresh token stays in place, so the client can recover by refreshing.
  for (auto& [user, live] : live_) live.access.clear();
}

// Active organisations and unused paste codes survive, so a user who signs in again returns to the
// same organisation.
void FakeCloudModel::RevokeAll() {
  std::lock_guard lock(mu_);
  live_.clear();
}

std::string FakeCloudModel::ActiveOrg(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return active_org_[user_id];
}

// Reads the claim without checking whether the token is current. With no dot at all, `a + 1` wraps
// to 0, which is still a valid start for the second search, and the test below returns an empty
// string. A payload that is not JSON also gives an empty string.
std::string FakeCloudModel::OrgOf(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "";
  const QByteArray p = QByteArray::fromBase64(QByteArray::fromStdString(token.substr(a + 1, b - a - 1)),
                                              QByteArray::Base64UrlEncoding);
  return QJsonDocument::fromJson(p).object().value("org_id").toString().toStdString();
}

// Takes no lock itself, because each call below locks `mu_` and would deadlock under an outer
// lock. Users and organisations are appended, so seeding twice lists them twice. The user starts
// in "org-a", their first membership.
void FakeCloudModel::SeedDemo() {
  AddOrg({"org-a", "Alpha Field Ops", "pro"});
  AddOrg({"org-b", "Bravo Survey", "free trial"});
  AddUser({"u-1", "dana@example.com", "Dana Okafor",
           {{"org-a", "ten-a", "team-a", "owner"}, {"org-b", "ten-b", "team-b", "member"}}});
  SetTenant({"ten-a", 200,
             {{"dep_north_tower_01", "North Tower Watch", "active"},
              {"dep_5512", "Dock B Overlook", "provisioned"}}});
  SetTenant({"ten-b", 200, {{"dep_bravo_ridge_77", "Ridge Survey", "paired"}}});
  SetSensorAssets({{"ast-north", "Beacon North"}, {"ast-south", "Beacon South"}});
}

void FakeCloudModel::SetSensorAssets(std::vector<FakeSensorAsset> list) {
  std::lock_guard lock(mu_);
  assets_ = std::move(list);
}

std::vector<FakeSDImport> FakeCloudModel::SDImports() {
  std::lock_guard lock(mu_);
  return sd_imports_;
}

// The pointer leads into `users_` and may dangle after the next `AddUser`, so use it only while
// `mu_` is held. With duplicate ids the first user wins.
const FakeUser* FakeCloudModel::user(const std::string& id) const {
  for (const FakeUser& u : users_) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// The scheme must be spelled exactly "Bearer " (7 characters, cut off below). A token matches only
// if it is its user's newest and its expiry is still ahead; in the very second of expiry it
// already fails.
std::optional<std::string> FakeCloudModel::userOfBearer(const FakeHTTPRequest& r) {
  const std::optional<std::string> auth = r.Header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
  const std::string token = auth->substr(7);
  for (const auto& [user, live] : live_) {
    if (!live.access.empty() && live.access == token && live.access_expires > nowSeconds()) {
      return user;
    }
  }
  return std::nullopt;
}

// The id need not belong to an added user: the reply then has an empty email, and later requests
// with that token get 401 "unknown user".
FakeHTTPReply FakeCloudModel::mintReply(const std::string& user_id) {
  const FakeUser* u = user(user_id);
  const Pair p = mintLocked(user_id);
  return FakeHTTPReply::JSON(
      200, compact(QJsonObject{{"access_token", QString::fromStdString(p.access)},
                               {"access_token_expires_at", p.access_expires},
                               {"refresh_token", QString::fromStdString(p.refresh)},
                               {"refresh_token_expires_at", p.refresh_expires},
                               {"user_id", QString::fromStdString(user_id)},
                               {"email", QString::fromStdString(u ? u->email : "")}}));
}

std::optional<FakeHTTPReply> FakeCloudModel::Answer(const FakeHTTPRequest& r) {
  std::lock_guard lock(mu_);
  // Comes before everything else so that a dropped request changes no state apart from the
  // counter. Requests to other paths pass and are not counted. With n = 2, the first match leaves
  // 1 and the second reaches 0 and disarms.
  if (drop_armed_ && drop_after_switch_ > 0 && (drop_path_.empty() || r.path == drop_path_)) {
    if (--drop_after_switch_ == 0) drop_armed_ = false;
    return FakeHTTPReply::Drop();
  }
  if (page_) {
    if (auto shown = page_->Answer(r)) return shown;
  }
  // A body that is not a JSON object gives an empty one, so missing fields read as empty strings
  // and fail the checks below. The binary SD upload passes through here unharmed and is read from
  // `r.body` later.
  const QJsonObject body = QJsonDocument::fromJson(r.body).object();
  if (r.method == "POST" && r.path == "/cli/token/exchange") {
    const std::string signer =
        !signin_user_.empty() ? signin_user_ : (users_.empty() ? "" : users_.front().id);
    if (signer.empty() || body.value("state").toString().toStdString() != page_->State()) {
      return apiError(400, "bad_code", "invalid sign-in code");
    }
    return mintReply(signer);
  }
  if (r.method == "POST" && r.path == "/cli/token/exchange-paste") {
    auto it = paste_codes_.find(body.value("code").toString().toStdString());
    if (it == paste_codes_.end()) return apiError(400, "bad_code", "invalid pasted code");
    // Copied before the erase, which destroys the map entry. Erasing it is what makes the code
    // work only once.
    const std::string uid = it->second;
    paste_codes_.erase(it);
    return mintReply(uid);
  }
  if (r.method == "POST" && r.path == "/cli/token/refresh") {
    // Counted before the token is looked at, so the client can retry with the same refresh token.
    if (refresh_drops_ > 0) {
      --refresh_drops_;
      return FakeHTTPReply::Drop();
    }
    const std::string refresh = body.value("refresh_token").toString().toStdString();
    for (const auto& [uid, live] : live_) {
      if (!refresh.empty() && live.refresh == refresh && live.refresh_expires > nowSeconds()) {
        const std::string id = uid;
        // Minting replaces the entry that just matched, so each refresh token works once and a
        // second use gets 401.
        return mintReply(id);
      }
    }
    return apiError(401, "unauthorized", "refresh token is not valid");
  }
  // Everything below needs a current access token. Without one, even an unknown path gets 401 here
  // and does not reach the reply table.
  const std::optional<std::string> uid = userOfBearer(r);
  if (!uid) return apiError(401, "unauthorized", "token expired or invalid");
  const FakeUser* u = user(*uid);
  if (!u) return apiError(401, "unauthorized", "unknown user");
  if (r.method == "GET" && r.path == "/me") {
    QJsonArray ms;
    for (const FakeMembership& m : u->memberships) {
      ms.append(QJsonObject{{"org_id", QString::fromStdString(m.org_id)},
                            {"tenant_id", QString::fromStdString(m.tenant_id)},
                            {"team_id", QString::fromStdString(m.team_id)},
                            {"role", QString::fromStdString(m.role)}});
    }
    return FakeHTTPReply::JSON(
        200, compact(QJsonObject{{"user_id", QString::fromStdString(u->id)},
                                 {"email", QString::fromStdString(u->email)},
                                 {"display_name", QString::fromStdString(u->display_name)},
                                 {"memberships", ms}}));
  }
  if (r.method == "GET" && r.path == "/api/orgs") {
    QJsonArray list;
    // The list follows the order of the memberships; an organisation that was never added with
    // `AddOrg` is left out.
    for (const FakeMembership& m : u->memberships) {
      for (const FakeOrg& o : orgs_) {
        if (o.id != m.org_id) continue;
        list.append(QJsonObject{{"id", QString::fromStdString(o.id)},
                                {"name", QString::fromStdString(o.name)},
                                {"tier", QString::fromStdString(o.tier)}});
      }
    }
    return FakeHTTPReply::JSON(200, compact(QJsonObject{{"orgs", list}}));
  }
  const std::string orgs_prefix = "/orgs/";
  // 7 is the length of "/switch". "/orgs/org-b/switch" has 18 characters, so 18 - 6 - 7 = 5 give
  // "org-b". The size test demands a non-empty id and keeps the subtraction from wrapping on
  // "/orgs/switch", where the two parts overlap.
  if (r.method == "POST" && r.path.rfind(orgs_prefix, 0) == 0 &&
      r.path.size() > orgs_prefix.size() + 7 && r.path.ends_with("/switch")) {
    const std::string id =
        r.path.substr(orgs_prefix.size(), r.path.size() - orgs_prefix.size() - 7);
    for (const FakeMembership& m : u->memberships) {
      if (m.org_id == id) {
        // Mints nothing: the current tokens stay valid with their old "org_id", and the new one
        // shows from the next mint, such as a refresh.
        active_org_[*uid] = id;
        // Arms the drops only if some are pending. The switch itself still gets its 204; the
        // requests after it are lost.
        drop_armed_ = drop_after_switch_ > 0;
        FakeHTTPReply ok;
        ok.status = 204;
        return ok;
      }
    }
    return apiError(403, "forbidden", "not a member of this organisation");
  }
  const std::string tenants_prefix = "/tenants/";
  if (r.method == "GET" && r.path.rfind(tenants_prefix, 0) == 0 &&
      r.path.ends_with("/deployments")) {
    const std::string id = r.path.substr(
        tenants_prefix.size(), r.path.size() - tenants_prefix.size() - std::string("/deployments").size());
    auto it = tenants_.find(id);
    bool member = false;
    for (const FakeMembership& m : u->memberships) member = member || m.tenant_id == id;
    // An unknown tenant gives 404 before membership is checked, while an existing tenant of
    // someone else gives 403. Any status other than 403 and 404 yields the normal list with 200.
    if (it == tenants_.end() || it->second.status == 404) {
      return apiError(404, "not_found", "tenant not found");
    }
    if (!member || it->second.status == 403) return apiError(403, "forbidden", "no access");
    QJsonArray list;
    for (const FakeDeployment& d : it->second.deployments) {
      list.append(QJsonObject{{"id", QString::fromStdString(d.id)},
                              {"tenant_id", QString::fromStdString(id)},
                              {"label", QString::fromStdString(d.label)},
                              {"status", QString::fromStdString(d.status)}});
    }
    return FakeHTTPReply::JSON(200, compact(QJsonObject{{"deployments", list}}));
  }
  const std::string deployments_prefix = "/api/deployments/";
  const std::string info_suffix = "/connection-info";
  if (r.method == "GET" && r.path.rfind(deployments_prefix, 0) == 0 && r.path.ends_with(info_suffix) &&
      r.path.size() > deployments_prefix.size() + info_suffix.size()) {
    // The path arrives still percent-encoded, so the id is decoded before it is compared.
    const std::string id = QByteArray::fromPercentEncoding(QByteArray::fromStdString(r.path.substr(
        deployments_prefix.size(), r.path.size() - deployments_prefix.size() - info_suffix.size())))
                               .toStdString();
    // Searches the tenants of all the user's memberships, not just the active organisation, and
    // ignores the tenant's listing status: a tenant set to 403 still counts here.
    bool listed = false;
    for (const FakeMembership& m : u->memberships) {
      auto it = tenants_.find(m.tenant_id);
      if (it == tenants_.end()) continue;
      for (const FakeDeployment& d : it->second.deployments) listed = listed || d.id == id;
    }
    if (!listed || !connection_info_) return apiError(404, "not_found", "deployment not found");
    return FakeHTTPReply::JSON(
        200, compact(QJsonObject{
                 {"server_address", QString::fromStdString(connection_info_->server_address)},
                 {"session_id_hex", QString::fromStdString(connection_info_->session_id_hex)},
                 {"api_key_hex", QString::fromStdString(connection_info_->api_key_hex)}}));
  }
  if (r.method == "GET" && r.path == "/web/assets") {
    QJsonArray list;
    for (const FakeSensorAsset& a : assets_) {
      // The query is compared as a whole, so "kind=sensor" matches but an added parameter leaves
      // the list empty. No query lists every kind.
      if (r.query == "kind=" + a.kind || r.query.empty()) {
        list.append(QJsonObject{{"id", QString::fromStdString(a.id)},
                                {"label", QString::fromStdString(a.label)},
                                {"kind", QString::fromStdString(a.kind)}});
      }
    }
    return FakeHTTPReply::JSON(200, compact(QJsonObject{{"assets", list}}));
  }
  const std::string assets_prefix = "/web/assets/";
  const std::string import_suffix = "/sd-import";
  if (r.method == "POST" && r.path.rfind(assets_prefix, 0) == 0 && r.path.ends_with(import_suffix) &&
      r.path.size() > assets_prefix.size() + import_suffix.size()) {
    const std::string segment = r.path.substr(
        assets_prefix.size(), r.path.size() - assets_prefix.size() - import_suffix.size());
    // Tested before decoding, so a raw extra path segment is rejected while an encoded slash stays
    // part of the id.
    if (segment.find('/') != std::string::npos) return apiError(404, "not_found", "no route");
    const std::string id =
        QByteArray::fromPercentEncoding(QByteArray::fromStdString(segment)).toStdString();
    bool listed = false;
    for (const FakeSensorAsset& a : assets_) listed = listed || a.id == id;
    if (!listed) return apiError(404, "not_found", "asset not found");
    // Keeps the body as received, including repeated records and a cut-off tail, so a test can
    // compare the exact bytes.
    sd_imports_.push_back({id, r.body});
    constexpr qsizetype kRecord = 56;
    // Kept per asset across uploads, so sending the same capture again imports nothing, while
    // another asset starts fresh.
    std::set<QByteArray>& known = sd_records_[id];
    long long imported = 0, skipped = 0;
    // Takes whole records only. A body of 130 bytes gives records at 0 and 56; the next would end
    // at 168, so 18 bytes remain and "truncated" is true. If the two are equal, one is imported
    // and one skipped.
    for (qsizetype at = 0; at + kRecord <= r.body.size(); at += kRecord) {
      if (known.insert(r.body.mid(at, kRecord)).second) {
        ++imported;
      } else {
        ++skipped;
      }
    }
    return FakeHTTPReply::JSON(
        200, compact(QJsonObject{{"asset_id", QString::fromStdString(id)},
                                 {"records", imported + skipped},
                                 {"imported", imported},
                                 {"skipped", skipped},
                                 {"truncated", r.body.size() % kRecord != 0}}));
  }
  // Lets the server go on to its reply table, so a test can add further routes for signed-in users
  // with `SetReply`.
  return std::nullopt;
}

}  // namespace quibo::testsupport
