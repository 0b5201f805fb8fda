// The "Choose deployment" card: the tenant of the signed-in account, its deployments, the one
// selected, and the pop-up list.
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QVBoxLayout>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/account/widgets.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
// Room for the profile and the listing of a server that answers each as late as the client
// waits. A load cut by it is made again once the probe reaches the server.
constexpr auto kDeploymentsDeadline = 2 * serverapi::kRequestTimeout;

struct Resolve {
  AccountState& st;
  const TaskAccount& acct;
  const serverapi::CallContext& ctx;
  const serverapi::Client& client;
  std::string org;  // the organisation the stored tokens named when the load began
};

std::string currentActiveOrg(const TaskAccount& acct) {
  Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor(acct.name);
  if (!t) return "";
  return cliconfig::OrgIDFromToken(t->AccessToken);
}

Result<std::string> resolveTenantFromMe(const Resolve& r) {
  Result<serverapi::MeResponse> me = r.client.Me(r.ctx);
  if (!me) return me.error();
  std::vector<serverapi::Membership> candidates;
  for (const serverapi::Membership& m : me->Memberships) {
    if (!m.TenantID.empty()) candidates.push_back(m);
  }
  if (candidates.empty()) return clilog::Errorf("no tenant membership for %s", me->Email);
  const std::string& org = r.org;
  const serverapi::Membership* chosen = nullptr;
  if (!org.empty()) {
    for (const serverapi::Membership& m : candidates) {
      if (m.OrgID == org) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen && candidates.size() > 1) {
    for (const serverapi::Membership& m : candidates) {
      if (r.client.ListDeployments(r.ctx, m.TenantID)) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen) chosen = &candidates.front();
  const serverapi::Membership m = *chosen;
  // Saved from the GUI thread, and only while the account is still the one on screen: the
  // context is shared by every server, and a late answer must not file A's tenant over B's.
  r.st.post([acct = r.acct, m](Ui& ui) {
    if (!stillCurrent(ui, acct)) return;
    (void)cliconfig::UpdateContext([&m](cliconfig::Context& c) -> Result<void> {
      c.OrgID = m.OrgID;
      c.TenantID = m.TenantID;
      c.TeamID = m.TeamID;
      c.Deployment.clear();
      return {};
    });
  });
  return m.TenantID;
}

Result<std::string> resolveTenant(const Resolve& r) {
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  if (!ctx || ctx->TenantID.empty()) return resolveTenantFromMe(r);
  if (r.org.empty() || r.org != ctx->OrgID) return resolveTenantFromMe(r);
  return ctx->TenantID;
}

// One try at the listing with client. A failure comes back worded as its log line, the cloud's
// status still readable through it, so that a 401 can be retried after a renewal. *org is the
// organisation the list belongs to.
Result<std::vector<serverapi::Deployment>> listOnce(AccountState& st, const TaskAccount& acct,
                                                    const serverapi::CallContext& ctx,
                                                    const serverapi::Client& client,
                                                    std::string* org) {
  const Resolve r{st, acct, ctx, client, currentActiveOrg(acct)};
  *org = r.org;
  Result<std::string> tenant = resolveTenant(r);
  if (!tenant) return clilog::Errorf("resolve tenant: %w", tenant.error());
  Result<std::vector<serverapi::Deployment>> list = client.ListDeployments(ctx, *tenant);
  if (!list && isTenantRejection(list.error())) {
    clilog::Logf("list deployments: %v \u2014 re-resolving tenant from /me", list.error());
    Result<std::string> again = resolveTenantFromMe(r);
    list = again ? client.ListDeployments(ctx, *again)
                 : Result<std::vector<serverapi::Deployment>>(again.error());
  }
  if (!list) return clilog::Errorf("list deployments: %w", list.error());
  return list;
}

// The background load; nullopt when it stopped (the failure is logged).
std::optional<std::vector<serverapi::Deployment>> loadDeployments(AccountState& st,
                                                                  const TaskAccount& acct,
                                                                  std::string* org) {
  const serverapi::CallContext ctx = taskContext(st, limitFor(acct, kDeploymentsDeadline));
  std::optional<cliconfig::Tokens> tokens = storedTokens(acct);
  if (!tokens) return std::nullopt;
  bool rejected = false;
  Result<std::vector<serverapi::Deployment>> list =
      withSignIn(ctx.scope, acct, *tokens, &rejected,
                 [&](const serverapi::Client& c) { return listOnce(st, acct, ctx, c, org); });
  if (rejected) st.post([acct](Ui& ui) { signInAgain(ui, acct); });
  const bool unreachable = !list && unreachableError(list.error());
  st.post([acct, unreachable](Ui& ui) {
    if (stillCurrent(ui, acct) && ui.account) ui.account->deploymentsUnloaded = unreachable;
  });
  if (!list) {
    clilog::Logf("%v", list.error());
    return std::nullopt;
  }
  return *list;
}

int indexOfID(const Ui& ui, const std::string& id) {
  for (std::size_t i = 0; i < ui.deployments.size(); ++i) {
    if (ui.deployments[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// The deployment last chosen on the active server: its own entry, or, in a config.json that
// keeps no choice per server (an older program's), the one saved there. "" when none was ever
// chosen.
std::string savedChoice() {
  Result<cliconfig::Context> saved = cliconfig::LoadContext();
  if (!saved) return "";
  const std::string mine = cliconfig::ActiveServerDeployment(*saved);
  if (!mine.empty() || !saved->ServerDeployments.empty()) return mine;
  return saved->Deployment;
}

// What the card calls the deployment with that id: its name when this run has seen it listed.
std::string goneName(const Ui& ui, const std::string& id) {
  if (ui.account) {
    auto it = ui.account->depNames.find(id);
    if (it != ui.account->depNames.end() && !it->second.empty()) return it->second;
  }
  return id;
}

// The saved choice that the list no longer holds, for the card to name; "" when there is none.
std::string goneChoice(const Ui& ui) {
  const AccountState* st = ui.account.get();
  if (!st || st->goneID.empty() || st->goneGen != ui.accountGen) return "";
  return st->goneID;
}

void applyDeployments(Ui& ui, std::vector<serverapi::Deployment> list, const std::string& org) {
  ui.deployments = std::move(list);
  if (ui.account) {
    for (const serverapi::Deployment& d : ui.deployments) ui.account->depNames[d.ID] = d.Name;
    ui.account->depsOrg = org;
  }
  if (ui.selectedDepID.empty()) {
    ui.selectedDep = -1;
    // Nothing chosen in this run (or on this server since the switch) yet: the choice saved on
    // this server while it is listed. Gone, nothing replaces it: the user chooses again, and
    // until then config.json keeps it. Only a server where nothing was ever chosen takes the
    // first deployment.
    const std::string saved = savedChoice();
    const int kept = saved.empty() ? -1 : indexOfID(ui, saved);
    if (kept >= 0) {
      selectDeployment(ui, kept);
    } else if (!saved.empty()) {
      if (ui.account && (goneChoice(ui) != saved)) {
        ui.account->goneID = saved;
        ui.account->goneGen = ui.accountGen;
        clilog::Logf("saved deployment %s is no longer listed \u2014 choose a deployment", saved);
      }
      ui.refreshRelayLeft();
    } else if (!ui.deployments.empty()) {
      selectDeployment(ui, 0);
    } else {
      if (ui.account) ui.account->goneID.clear();
      ui.refreshRelayLeft();
    }
  } else {
    // The chosen deployment stays chosen wherever it now stands; gone, nothing is.
    ui.selectedDep = indexOfID(ui, ui.selectedDepID);
    ui.refreshRelayLeft();
  }
  clilog::Logf("loaded %d deployment(s)", static_cast<int>(ui.deployments.size()));
  // The switcher must name the organisation of this list.
  if (ui.account && ui.account->labelOrg && *ui.account->labelOrg != org) {
    clilog::Logf("[cfg] active organisation is now %s", org.empty() ? std::string("unnamed") : org);
    refreshAccountBlock(ui);
  }
  if (ui.hooks.maybeAutoStartMesh) ui.hooks.maybeAutoStartMesh(ui);
}

QWidget* refreshBtn(Ui& ui) {
  QWidget* bg = roundedRect(colTransparent.q(), colTransparent.q(), 5, 0);
  QWidget* cell = fixed(stackOf({bg, glyph(QStringLiteral("refresh"), colT3.q(), 13)}), 22, 22);
  Ui* u = &ui;
  QPointer<QWidget> cellRef(cell);
  tappable* t = newTappable(cell, [u, cellRef] {
    if (!cellRef) return;
    // The pressed look: a filled cell for a moment.
    QWidget* pressed = roundedRect(colSurface2.q(), colTransparent.q(), 5, 0);
    pressed->setParent(cellRef);
    pressed->setGeometry(cellRef->rect());
    pressed->lower();
    pressed->show();
    QTimer::singleShot(160, pressed, [pressed] { pressed->deleteLater(); });
    fetchDeployments(*u);
  });
  t->setObjectName(QStringLiteral("deploymentRefresh"));
  return t;
}

// A row of dot, title and what stands at its right: the title takes what room is left and
// ends in "…" when it needs more.
QWidget* titleLine(int gap, QWidget* dot, QWidget* title, QWidget* right) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(gap);
  h->addWidget(dot, 0, Qt::AlignVCenter);
  h->addWidget(title, 1);
  h->addSpacing(8);
  h->addWidget(right, 0, Qt::AlignVCenter);
  return w;
}

QString nameOf(const serverapi::Deployment& d) {
  return QString::fromStdString(d.Name.empty() ? d.ID : d.Name);
}

QWidget* deploymentMenuContent(Ui& ui) {
  auto* rows = new QWidget;
  auto* v = new QVBoxLayout(rows);
  v->setContentsMargins(0, 0, 0, 0);
  Ui* u = &ui;
  for (std::size_t i = 0; i < ui.deployments.size(); ++i) {
    const serverapi::Deployment& d = ui.deployments[i];
    auto* col = new QWidget;
    auto* cv = new QVBoxLayout(col);
    cv->setContentsMargins(0, 0, 0, 0);
    auto* name = new elidedLabel(nameOf(d), colT1.q(), false, 12.5);
    name->setElideMode(Qt::ElideMiddle);  // labels that differ only at the end stay apart
    name->setObjectName(QStringLiteral("depRowName-%1").arg(i));
    cv->addWidget(name);
    cv->addWidget(new elidedLabel(QString::fromStdString(titleWords(d.Status)), colT3.q(), false, 10.5));
    QWidget* line = titleLine(6, dotWithRing(colSage.q(), 8), col,
                              monoTxt(oneLine(QString::fromStdString(shortDep(d.ID))), colT3.q(), 10.5));
    const bool chosen = static_cast<int>(i) == ui.selectedDep;
    QWidget* row = stackOf({rectOf(chosen ? colOlive.withAlpha(32).q() : colSurface2.q()), padded(line, 8, 8, 12, 12)});
    const int index = static_cast<int>(i);
    tappable* t = newTappable(row, [u, index] {
      selectDeployment(*u, index);
      hidePopup(*u);
    });
    t->setObjectName(QStringLiteral("depRow-%1").arg(index));
    v->addWidget(t);
    v->addWidget(hairline());
  }
  return fixW(stackOf({roundedRect(colSurface2.q(), colLine2.q(), 7, 1), popupList(rows)}), 360);
}

}  // namespace

bool isTenantRejection(const Error& err) {
  const std::optional<int> status = serverapi::APIStatus(err);
  return status == 403 || status == 404;
}

const serverapi::Deployment* selectedDeployment(const Ui& ui) {
  if (ui.selectedDep < 0 || ui.selectedDep >= static_cast<int>(ui.deployments.size())) return nullptr;
  return &ui.deployments[static_cast<std::size_t>(ui.selectedDep)];
}

void fetchDeployments(Ui& ui) {
  if (ui.account && ui.account->orgUnsure) {
    // Which organisation's deployments these would be is not known yet.
    settleOrg(ui);
    return;
  }
  startTask(ui, [](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    std::string org;
    std::optional<std::vector<serverapi::Deployment>> list = loadDeployments(*st, acct, &org);
    if (!list) return;
    st->post([acct, org, l = std::move(*list)](Ui& ui) mutable {
      if (!stillCurrent(ui, acct) || (ui.account && ui.account->orgUnsure)) return;
      applyDeployments(ui, std::move(l), org);
    });
  });
}

void followOrg(Ui& ui, const std::string& org) {
  if (!ui.account || ui.deployments.empty() || ui.account->depsOrg == org) return;
  clilog::Logf("[cfg] active organisation is now %s \u2014 reloading deployments",
               org.empty() ? std::string("unnamed") : org);
  ui.deployments.clear();
  ui.selectedDep = -1;
  ui.refreshRelayLeft();
  fetchDeployments(ui);
}

void selectDeployment(Ui& ui, int index) {
  if (index < 0 || index >= static_cast<int>(ui.deployments.size())) return;
  ui.selectedDep = index;
  ui.selectedDepID = ui.deployments[static_cast<std::size_t>(index)].ID;
  if (ui.account) ui.account->goneID.clear();
  const std::string id = ui.selectedDepID;
  if (ui.hooks.restartMeshForward) ui.hooks.restartMeshForward(ui);
  (void)cliconfig::UpdateContext([&id](cliconfig::Context& c) -> Result<void> {
    c.Deployment = id;
    // Kept per server too: a switch away and back finds it again.
    if (!c.ActiveServer.empty()) c.ServerDeployments[c.ActiveServer] = id;
    return {};
  });
  ui.refreshRelayLeft();
}

void openDeploymentMenu(Ui& ui) {
  if (ui.deployments.empty()) {
    fetchDeployments(ui);
    return;
  }
  showPopup(ui, deploymentMenuContent(ui), QPoint(40, 230), "deploymentMenu");
}

QWidget* deploymentSelect(Ui& ui) {
  const serverapi::Deployment* d = selectedDeployment(ui);
  QString title;
  if (d) {
    title = nameOf(*d);
  } else if (!ui.deployments.empty()) {
    title = QStringLiteral("Select a deployment");
  } else {
    title = QStringLiteral("No deployments \u2014 refresh");
  }
  auto* titleLabel = new elidedLabel(title, colT1.q(), true, 13);
  titleLabel->setElideMode(Qt::ElideMiddle);
  titleLabel->setObjectName(QStringLiteral("deploymentTitle"));
  QLabel* shortId = monoTxt(oneLine(QString::fromStdString(d ? shortDep(d->ID) : std::string())), colT3.q(), 11);
  shortId->setObjectName(QStringLiteral("deploymentShortId"));
  QWidget* right = iconRow(7, {shortId, glyph(QStringLiteral("chevron"), colT3.q(), 14)});
  QWidget* line = titleLine(9, dotWithRing(colSage.q(), 8), titleLabel, right);
  QWidget* selectorBody = stackOf({roundedRect(colInput.q(), colLine2.q(), 7, 1), padded(line, 10, 10, 12, 12)});
  Ui* u = &ui;
  tappable* selector = newTappable(selectorBody, [u] { openDeploymentMenu(*u); });
  selector->setObjectName(QStringLiteral("deploymentSelector"));

  QWidget* header = borderBox(nullptr, nullptr, eyebrow(QStringLiteral("Choose deployment"), colT3.q()),
                              refreshBtn(ui), new QWidget);
  auto* items = new QWidget;
  auto* v = new QVBoxLayout(items);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(header);
  v->addWidget(selector);
  // Why nothing is chosen, when it is not the user's doing.
  QString why, detail;
  const char* whyName = nullptr;
  if (ui.account && ui.account->orgUnsure) {
    why = QStringLiteral("Organisation unsure after a failed switch \u2014 reloading");
    detail = QStringLiteral("which organisation the cloud has active is known once it answers a renewal");
    whyName = "deploymentOrgUnsure";
  } else if (const std::string gone = goneChoice(ui); !d && !gone.empty()) {
    why = QString::fromStdString(goneName(ui, gone)) +
          QStringLiteral(" is no longer listed \u2014 choose a deployment");
    detail = QString::fromStdString("saved deployment " + gone + " is no longer listed");
    whyName = "deploymentGone";
  }
  if (whyName) {
    auto* note = new elidedLabel(why, colAmber.q(), false, 11.5);
    note->setElideMode(Qt::ElideMiddle);  // a long name keeps its start and the reason
    note->setObjectName(QString::fromLatin1(whyName));
    if (!detail.isEmpty()) note->setDetail(detail);
    v->addWidget(note);
  }
  QWidget* card = stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(items, 15, 15, 17, 17)});
  card->setObjectName(QStringLiteral("deploymentSelect"));
  return card;
}

}  // namespace quibo::gui
