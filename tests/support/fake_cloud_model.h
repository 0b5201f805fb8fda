#pragma once

// A small cloud behind FakeCloudAPI: users with memberships, organisations, tenants with their
// deployments, and tokens. Install() makes it the server's handler.
//
// Tokens are unsigned JWT-like texts ("h.<base64url payload>.x") whose payload names the user,
// the active organisation ("org_id") and a serial. Sign-in (the browser page, a pasted code),
// a refresh and an organisation switch mint new ones; only the newest access and refresh
// token of a user are current, any other (or an expired one) gets 401. A tenant answers its
// deployment listing with 200, 403 or 404 as set. Every method may be called from any thread.

#include <QByteArray>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud_api.h"
#include "support/fake_signin.h"

namespace quibo::testsupport {

struct FakeMembership {
  std::string org_id, tenant_id, team_id, role = "member";
};

struct FakeUser {
  std::string id, email, display_name;
  std::vector<FakeMembership> memberships;
};

struct FakeOrg {
  std::string id, name, tier = "pro";
};

struct FakeDeployment {
  std::string id, label, status = "active";
};

struct FakeTenant {
  std::string id;
  int status = 200;  // of its deployment listing: 200, 403 or 404
  std::vector<FakeDeployment> deployments;
};

// A cloud sensor asset, listed by GET /web/assets?kind=sensor.
struct FakeSensorAsset {
  std::string id, label, kind = "sensor";
};

// One SD capture upload the model received.
struct FakeSDImport {
  std::string asset_id;  // decoded from the path
  QByteArray body;
};

// What GET /api/deployments/<id>/connection-info answers.
struct FakeConnectionInfo {
  std::string server_address, session_id_hex, api_key_hex;
};

class FakeCloudModel {
 public:
  FakeCloudModel();
  // Answers on api; the browser sign-in signs in signin_user (the first user when empty).
  void Install(FakeCloudAPI& api);
  // The model's answer, for a handler that wraps it; nullopt for routes it does not serve.
  std::optional<FakeHTTPReply> Answer(const FakeHTTPRequest& r);
  // Swaps in a new deployment list for a tenant (its status stays).
  void SetDeployments(const std::string& tenant_id, std::vector<FakeDeployment> list);

  // Takes the deployment out of every tenant's list (it was removed at the cloud).
  void RemoveDeployment(const std::string& id);
  // After the next organisation switch the model applies, the next n requests (only those to
  // path, when it is not empty) get no answer: the connection is closed and the model never sees
  // them, as when the cloud goes away right after a switch.
  void DropAfterSwitch(int n, const std::string& path = "");

  // Every deployment a user's tenants list answers its connection info with this; until it is
  // set the request gets 404.
  void SetConnectionInfo(FakeConnectionInfo info);

  // The sensor assets every signed-in user sees (in this order). SD captures posted to a listed
  // asset are recorded and reconciled: a 56-byte record already imported for that asset counts as
  // skipped, a tail shorter than a record as truncated.
  void SetSensorAssets(std::vector<FakeSensorAsset> list);
  std::vector<FakeSDImport> SDImports();

  void AddUser(FakeUser u);
  void AddOrg(FakeOrg o);
  void SetTenant(FakeTenant t);
  void SetTenantStatus(const std::string& tenant_id, int status);
  void SetSignInUser(const std::string& user_id);
  // The name the profile answers for the user from now on.
  void SetDisplayName(const std::string& user_id, const std::string& name);
  // A code that TokenExchangePaste accepts once, for the user.
  std::string IssuePasteCode(const std::string& user_id);
  // Seconds from now until minted access tokens expire (default one hour).
  void SetAccessLifetime(long long seconds);
  // Seconds from now until minted refresh tokens expire (default 30 days); a refresh with an
  // expired one gets 401.
  void SetRefreshLifetime(long long seconds);
  // n deployments "dep_0001"... labelled "<prefix> 1"..., all "provisioned".
  static std::vector<FakeDeployment> ManyDeployments(int n, const std::string& prefix);

  // A pair as the server would mint it now, for tests that store tokens up front.
  struct Pair {
    std::string access, refresh;
    long long access_expires = 0, refresh_expires = 0;
  };
  Pair Mint(const std::string& user_id);
  // Makes every access token stale (the next use gets 401); refresh tokens stay good.
  void ExpireAccess();
  // Makes every token stale, refresh tokens too.
  void RevokeAll();
  // The next n refreshes lose their connection before the model sees them (closed without an
  // answer): the refresh token is not spent.
  void DropRefreshes(int n);
  // The user's active organisation (the "org_id" of the newest tokens).
  std::string ActiveOrg(const std::string& user_id);
  // The sign-in page (after Install).
  const FakeSignInPage& Page() const { return *page_; }

  // Tokens by payload, for tests: the "org_id" claim of a token the model minted.
  static std::string OrgOf(const std::string& token);

  // The standard demo: user "u-1" dana@example.com "Dana Okafor" in organisations "org-a"
  // (tenant "ten-a", two deployments) and "org-b" (tenant "ten-b", one deployment), and the
  // sensor assets "ast-north" "Beacon North" and "ast-south" "Beacon South".
  void SeedDemo();

 private:
  struct Live {
    std::string access, refresh;
    long long access_expires = 0;
    long long refresh_expires = 0;
  };
  FakeHTTPReply mintReply(const std::string& user_id);  // under mu_
  Pair mintLocked(const std::string& user_id);
  std::optional<std::string> userOfBearer(const FakeHTTPRequest& r);  // under mu_
  const FakeUser* user(const std::string& id) const;                  // under mu_

  std::mutex mu_;
  std::unique_ptr<FakeSignInPage> page_;
  std::vector<FakeUser> users_;
  std::vector<FakeOrg> orgs_;
  std::map<std::string, FakeTenant> tenants_;
  std::map<std::string, std::string> active_org_;  // user -> org
  std::map<std::string, Live> live_;               // user -> current tokens
  std::map<std::string, std::string> paste_codes_;  // code -> user
  std::string signin_user_;
  std::optional<FakeConnectionInfo> connection_info_;
  std::vector<FakeSensorAsset> assets_;
  std::vector<FakeSDImport> sd_imports_;
  std::map<std::string, std::set<QByteArray>> sd_records_;  // asset -> records imported
  int drop_after_switch_ = 0;     // requests to drop once a switch is applied
  bool drop_armed_ = false;        // a switch was applied: dropping
  std::string drop_path_;
  long long access_lifetime_ = 3600;
  long long refresh_lifetime_ = 30 * 24 * 3600;
  int serial_ = 0;
  int refresh_drops_ = 0;
  const int issuer_;  // tells two models' tokens apart
};

}  // namespace quibo::testsupport
