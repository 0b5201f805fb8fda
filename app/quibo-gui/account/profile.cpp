// The account block at the right of the top bar (avatar, name, organisation switcher, sign
// out), the profile and organisation loads, and the organisation switch.
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QVBoxLayout>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/account/widgets.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
constexpr auto kProfileDeadline = 10s;
constexpr auto kOrgsDeadline = 10s;
constexpr auto kSwitchDeadline = 20s;

// What was saved for the old organisation goes once another one is active: its tenant, team and
// deployments (the choice on this server too).
void forgetOrgContext() {
  (void)cliconfig::UpdateContext([](cliconfig::Context& c) -> Result<void> {
    c.OrgID.clear();
    c.TenantID.clear();
    c.TeamID.clear();
    c.Deployment.clear();
    c.ServerDeployments.erase(c.ActiveServer);
    return {};
  });
}

// The widest a name or an organisation may show in the top bar, and in the organisation menu
// (its 280 less the rows' padding); longer ones are cut, whole in the tool tip.
constexpr int kAccountText = 220;
constexpr int kOrgRowText = 256;
const QColor kAvatarFill(36, 50, 54);

class circle : public QWidget {
 public:
  explicit circle(QColor fill) : fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(fill_);
    p.setPen(QPen(colLine2.q(), 1));
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  QColor fill_;
};

QWidget* centredIn(QWidget* w) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(w, 0, Qt::AlignCenter);
  return box;
}

std::string currentOrgFor(const std::string& name) {
  Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor(name);
  if (!t) return "";
  return cliconfig::OrgIDFromToken(t->AccessToken);
}

std::string activeOrgName(const Ui& ui) {
  const std::string active = currentOrgFor(activeServerName());
  for (const serverapi::Org& o : ui.orgs) {
    if (o.ID == active) return o.Name;
  }
  return "Switch org";
}

// *unsure is set when the switch stands at the cloud, or may, while the stored tokens still
// name the organisation before it.
Result<void> doSwitchOrg(const AccountState& st, const TaskAccount& acct, const std::string& id,
                         bool* rejected, bool* unsure) {
  const serverapi::CallContext ctx = taskContext(st, kSwitchDeadline);
  std::optional<cliconfig::Tokens> tokens = storedTokens(acct);
  if (!tokens) return Error::New("no active credentials");
  Result<void> switched = withSignIn(ctx.scope, acct, *tokens, rejected,
                                     [&](const serverapi::Client& c) { return c.SwitchOrg(ctx, id); });
  if (!switched) return switched;
  // A renewal on the way spent the refresh token read above.
  tokens = storedTokens(acct);
  if (!tokens) return Error::New("no active credentials");
  const std::string before = cliconfig::OrgIDFromToken(tokens->AccessToken);
  const serverapi::Client client = clientFor(acct.url, tokens->AccessToken);
  Result<serverapi::TokenPair> pair = client.TokenRefresh(ctx, tokens->RefreshToken);
  if (!pair || pair->AccessToken.empty()) {
    const Error why = clilog::Errorf("re-mint after switch failed: %w",
                                     pair ? Error::New("empty access token") : pair.error());
    // The cloud has the new organisation active, the stored tokens name the old one: the next
    // renewal would bring the new one's deployments under the old one's name. Undone, the
    // two agree again.
    if (!before.empty() && !ctx.scope->Cancelled() && client.SwitchOrg(ctx, before)) {
      return clilog::Errorf("%w; switched back to %s", why, before);
    }
    *unsure = true;
    return clilog::Errorf("%w; switching back failed too", why);
  }
  if (Result<void> saved = persistTokens(acct.name, *pair); !saved) return saved;
  forgetOrgContext();
  return {};
}

// GUI thread: a new account state for the organisation now active; the loads start over.
void reloadForOrg(Ui& ui) {
  ++ui.accountGen;
  if (ui.hooks.stopMeshForward) ui.hooks.stopMeshForward(ui);  // readings go to the new account
  ui.deployments.clear();
  ui.selectedDep = -1;
  ui.selectedDepID.clear();
  ui.render();
  fetchProfile(ui);
  fetchOrgs(ui);
  fetchDeployments(ui);
}

// GUI thread: the switch neither finished nor could be undone.
void markOrgUnsure(Ui& ui, const std::string& from) {
  if (!ui.account) return;
  ui.account->orgUnsure = true;
  ui.account->unsureFrom = from;
  clilog::Log("[cfg] organisation unsure after a failed switch \u2014 reloading");
  reloadForOrg(ui);
}

QWidget* orgMenuContent(Ui& ui) {
  const std::string active = currentOrgFor(activeServerName());
  auto* rows = new QWidget;
  auto* v = new QVBoxLayout(rows);
  v->setContentsMargins(0, 0, 0, 0);
  Ui* u = &ui;
  for (const serverapi::Org& o : ui.orgs) {
    auto* col = new QWidget;
    auto* cv = new QVBoxLayout(col);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->addWidget(capped(txt(QString(), colT1.q(), false, 12.5), QString::fromStdString(o.Name),
                         kOrgRowText));
    cv->addWidget(capped(txt(QString(), colT3.q(), false, 10.5),
                         QString::fromStdString(titleWords(o.Tier)), kOrgRowText));
    const QColor fill = o.ID == active ? colOlive.withAlpha(32).q() : colSurface2.q();
    QWidget* row = stackOf({rectOf(fill), padded(col, 8, 8, 12, 12)});
    const std::string id = o.ID;
    tappable* t = newTappable(row, [u, id] {
      hidePopup(*u);
      onSwitchOrg(*u, id);
    });
    t->setObjectName(QString::fromStdString("orgRow-" + o.ID));
    v->addWidget(t);
    v->addWidget(hairline());
  }
  return fixW(stackOf({roundedRect(colSurface2.q(), colLine2.q(), 7, 1), rows}), 280);
}

}  // namespace

QWidget* avatar(const QString& initials, bool empty) {
  QWidget* inner = empty ? glyph(QStringLiteral("user"), colT3.q(), 13)
                         : static_cast<QWidget*>(txt(initials, colSage.q(), true, 10.5));
  inner->setObjectName(QStringLiteral("avatarInner"));
  QWidget* a = fixed(stackOf({new circle(empty ? colSurface2.q() : kAvatarFill), centredIn(inner)}), 24, 24);
  a->setObjectName(QStringLiteral("avatar"));
  return a;
}

QWidget* orgSwitcher(Ui& ui) {
  const bool unsure = ui.account && ui.account->orgUnsure;
  if (ui.account && !unsure) ui.account->labelOrg = currentOrgFor(activeServerName());
  const std::string shown = unsure ? std::string("Organisation unsure") : activeOrgName(ui);
  QLabel* label = capped(txt(QString(), colT3.q(), false, 11), QString::fromStdString(shown),
                         kAccountText);
  label->setObjectName(QStringLiteral("orgSwitcherLabel"));
  Ui* u = &ui;
  tappable* t = newTappable(iconRow(5, {label, glyph(QStringLiteral("chevron"), colT4.q(), 10)}),
                            [u] { openOrgMenu(*u); });
  t->setObjectName(QStringLiteral("orgSwitcher"));
  return t;
}

QWidget* accountBlock(Ui& ui) {
  QWidget* block = nullptr;
  if (ui.account) ui.account->labelOrg.reset();  // set again by a switcher built below
  if (!ui.signedIn) {
    QLabel* name = txt(QStringLiteral("Not signed in"), colT3.q(), false, 12.5);
    name->setObjectName(QStringLiteral("accountName"));
    block = iconRow(9, {avatar({}, true), name});
  } else {
    const std::string shown = ui.userName.empty() ? nameFromEmail(ui.userEmail) : ui.userName;
    auto* col = new QWidget;
    col->setLayout(new tightVBox(2));
    QLabel* name = capped(txt(QString(), colT1.q(), false, 12.5), QString::fromStdString(shown),
                          kAccountText);
    name->setObjectName(QStringLiteral("accountName"));
    col->layout()->addWidget(name);
    if (ui.orgs.size() > 1) col->layout()->addWidget(orgSwitcher(ui));
    Ui* u = &ui;
    tappable* out = newTappable(txt(QStringLiteral("Sign out"), colT3.q(), false, 11), [u] { onSignOut(*u); });
    out->setObjectName(QStringLiteral("signOut"));
    col->layout()->addWidget(out);
    block = iconRow(9, {avatar(QString::fromStdString(initialsOfName(shown)), false), col});
  }
  block->setObjectName(QStringLiteral("accountBlock"));
  return block;
}

void refreshAccountBlock(Ui& ui) {
  if (!ui.accountHost) return;
  ui.accountHost->setContent(accountBlock(ui));
  // A renewal may have brought another organisation since the deployments were listed.
  if (ui.account && ui.account->labelOrg) followOrg(ui, *ui.account->labelOrg);
}

void fetchProfile(Ui& ui) {
  startTask(ui, [](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    std::optional<cliconfig::Tokens> tokens = storedTokens(acct);
    if (!tokens) return;
    const serverapi::CallContext ctx = taskContext(*st, kProfileDeadline);
    bool rejected = false;
    Result<serverapi::MeResponse> me = withSignIn(
        ctx.scope, acct, *tokens, &rejected, [&](const serverapi::Client& c) { return c.Me(ctx); });
    if (rejected) st->post([acct](Ui& ui) { signInAgain(ui, acct); });
    const bool unreachable = !me && unreachableError(me.error());
    st->post([acct, unreachable](Ui& ui) {
      if (stillCurrent(ui, acct) && ui.account) ui.account->profileUnloaded = unreachable;
    });
    if (!me || me->DisplayName.empty()) return;
    st->post([acct, name = me->DisplayName](Ui& ui) {
      if (!stillCurrent(ui, acct)) return;
      ui.userName = name;
      refreshAccountBlock(ui);
    });
  });
}

void fetchOrgs(Ui& ui) {
  startTask(ui, [](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    std::optional<cliconfig::Tokens> tokens = storedTokens(acct);
    if (!tokens) return;
    const serverapi::CallContext ctx = taskContext(*st, kOrgsDeadline);
    bool rejected = false;
    Result<std::vector<serverapi::Org>> orgs = withSignIn(
        ctx.scope, acct, *tokens, &rejected, [&](const serverapi::Client& c) { return c.ListOrgs(ctx); });
    if (rejected) st->post([acct](Ui& ui) { signInAgain(ui, acct); });
    const bool unreachable = !orgs && unreachableError(orgs.error());
    st->post([acct, unreachable](Ui& ui) {
      if (stillCurrent(ui, acct) && ui.account) ui.account->orgsUnloaded = unreachable;
    });
    if (!orgs) {
      clilog::Logf("list orgs: %v", orgs.error());
      return;
    }
    st->post([acct, list = *orgs](Ui& ui) {
      if (!stillCurrent(ui, acct)) return;
      ui.orgs = list;
      refreshAccountBlock(ui);
    });
  });
}

void openOrgMenu(Ui& ui) {
  if (ui.orgs.empty()) return;
  const int width = ui.win ? ui.win->width() : 0;
  showPopup(ui, orgMenuContent(ui), QPoint(width - 300, 56), "orgMenu");
}

void onSwitchOrg(Ui& ui, const std::string& id) {
  if (!ui.account || id.empty()) return;
  const std::string from = currentOrgFor(activeServerName());
  if (id == from && !ui.account->orgUnsure) return;
  if (roleLive(ui) || ui.relayCancel) {
    clilog::Log("can't switch org while the relay is live \u2014 stop the relay first");
    return;
  }
  startTask(ui, [id, from](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    bool rejected = false, unsure = false;
    if (Result<void> r = doSwitchOrg(*st, acct, id, &rejected, &unsure); !r) {
      clilog::Logf("switch org: %v", r.error());
      if (rejected) st->post([acct](Ui& ui) { signInAgain(ui, acct); });
      if (unsure) {
        st->post([acct, from](Ui& ui) {
          if (stillCurrent(ui, acct)) markOrgUnsure(ui, from);
        });
      }
      return;
    }
    st->post([acct, id](Ui& ui) {
      // Signed out or switched server meanwhile: the new tokens are stored, nothing else.
      if (!stillCurrent(ui, acct)) return;
      if (ui.account) ui.account->orgUnsure = false;
      reloadForOrg(ui);
      clilog::Logf("[cfg] switched org \u2192 %s", id);
    });
  });
}

void settleOrg(Ui& ui) {
  startTask(ui, [](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    std::optional<cliconfig::Tokens> tokens = storedTokens(acct);
    if (!tokens) return;
    const serverapi::CallContext ctx = taskContext(*st, kSwitchDeadline);
    // A fresh pair names the organisation the cloud has active now.
    const Renewed fresh = renewSignIn(ctx.scope, acct, tokens->AccessToken);
    if (!fresh.access) {
      if (ctx.scope->Cancelled()) return;
      if (fresh.unreachable) {
        // Tried again when a probe reaches the cloud.
        noteUnreachable(acct);
        st->post([acct](Ui& ui) {
          if (stillCurrent(ui, acct) && ui.account) ui.account->deploymentsUnloaded = true;
        });
      } else {
        st->post([acct](Ui& ui) { signInAgain(ui, acct); });
      }
      return;
    }
    const std::string org = cliconfig::OrgIDFromToken(*fresh.access);
    st->post([acct, org](Ui& ui) {
      if (!stillCurrent(ui, acct) || !ui.account || !ui.account->orgUnsure) return;
      ui.account->orgUnsure = false;
      if (org != ui.account->unsureFrom) {
        // The switch stood: what was saved for the old organisation goes, as after a switch.
        forgetOrgContext();
      }
      clilog::Logf("[cfg] active organisation is %s", org.empty() ? std::string("unnamed") : org);
      reloadForOrg(ui);
    });
  });
}

}  // namespace quibo::gui
