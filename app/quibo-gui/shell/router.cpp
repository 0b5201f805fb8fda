// The screen router and the signed-in shell: which screen shows, the top bar with its tabs, and
// the workspace of each tab.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QPointer>
#include <QEvent>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "clilog/clilog.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/buildinfo.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/role.h"
#include "quibo-gui/shell/signin_placeholder.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

constexpr int kSetupWidth = 1326;
constexpr int kSetupHeight = 720;
constexpr int kShellWidth = 1398;
const QColor kTopBarColour(0x0e, 0x0e, 0x13);

struct TabSpec {
  const char* key;
  const char* title;
  const char* icon;
  const char* badge;
};

constexpr TabSpec kTabs[] = {
    {"relay", "Connect & Relay", "relay", nullptr},
    {"mesh", "Zaruvo Vuza", "monitor", nullptr},
    {"sim", "Local Sim", "beaker", "DEV"},
};

QWidget* tightColumn(std::initializer_list<QWidget*> widgets, float gap) {
  return columnOf(gap, widgets);
}

// The minimum height of a freshly built, polished panel, which is then thrown away.
// The window manager's frame around the window; none before it is shown.
QMargins frameMargins(const QWidget* w) {
  if (!w->isVisible()) return {};
  const QRect outer = w->frameGeometry();
  const QRect inner = w->geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

// The minimum height of a panel in the window, polished.
int shownHeight(QWidget* w) {
  w->ensurePolished();
  for (QWidget* c : w->findChildren<QWidget*>()) c->ensurePolished();
  return w->minimumSizeHint().expandedTo(w->minimumSize()).height();
}

int measuredHeight(QWidget* w) {
  std::unique_ptr<QWidget> owned(w);
  owned->ensurePolished();
  for (QWidget* c : owned->findChildren<QWidget*>()) c->ensurePolished();
  return owned->minimumSizeHint().expandedTo(owned->minimumSize()).height();
}

// The smallest window that shows the chrome over the body whole, from the polished widgets.
QSize screenMinimum(QWidget* chrome, QWidget* body) {
  QSize total;
  for (QWidget* part : {chrome, body}) {
    part->ensurePolished();
    for (QWidget* c : part->findChildren<QWidget*>()) c->ensurePolished();
    const QSize m = part->minimumSizeHint().expandedTo(part->minimumSize());
    total = QSize(std::max(total.width(), m.width()), total.height() + m.height());
  }
  return total;
}

QWidget* tab(Ui& ui, const TabSpec& spec) {
  const bool active = ui.tabKey == spec.key;
  const QColor ink = active ? colT1.q() : colT3.q();
  auto* row = new QWidget;
  auto* line = new hCenterLayout(8);
  row->setLayout(line);
  line->addWidget(glyph(QString::fromLatin1(spec.icon), ink, 15));
  line->addWidget(txt(QString::fromUtf8(spec.title), ink, active, 13));
  if (spec.badge) {
    QWidget* badge = stackOf({roundedRect(colTransparent.q(), colLine2.q(), 4, 1),
                              padded(txt(QString::fromLatin1(spec.badge), colT4.q(), false, 9), 2,
                                     2, 6, 6)});
    badge->setObjectName(QStringLiteral("tabBadge"));
    line->addWidget(badge);
  }
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(padded(row, 10, 9, 16, 16));
  QWidget* underline = hbar(active ? colOlive.q() : colAppBg.q(), 2);
  underline->setObjectName(QStringLiteral("tabUnderline"));
  v->addWidget(underline);

  Ui* u = &ui;
  const std::string key = spec.key;
  tappable* t = newTappable(body, [u, key] { u->showTab(key); });
  t->setObjectName(QStringLiteral("tab-") + QString::fromLatin1(spec.key));
  return t;
}

}  // namespace

QWidget* Ui::panel(const UiHooks::Panel& hook) {
  if (hook) {
    if (QWidget* w = hook(*this)) return w;
  }
  return new QWidget;
}

QWidget* Ui::windowContent() {
  QWidget* shell = borderBox(chromeHost, nullptr, nullptr, nullptr, bodyHost);
  shell->setObjectName(QStringLiteral("shellHost"));
  shellHost = shell;
  QWidget* content = stackOf({rectOf(colAppBg.q()), shell});
  content->setObjectName(QStringLiteral("windowContent"));
  return content;
}

void Ui::setChrome(QWidget* chrome) {
  chromeHost->setContent(chrome);
  if (shellHost) {
    shellHost->updateGeometry();
    shellHost->update();
  } else {
    chromeHost->update();
  }
}

void Ui::render() {
  QSize size(kSetupWidth, kSetupHeight);
  if (role.empty()) {
    setChrome(nullptr);
    bodyHost->setContent(setupScreen(*this));
  } else if (relayState == "signedout") {
    setChrome(nullptr);
    QWidget* body = hooks.signInScreen ? panel(hooks.signInScreen) : nullptr;
    if (!body) body = signInPlaceholder(*this);  // until the sign-in screen is plugged in
    bodyHost->setContent(body);
  } else {
    bodyHost->setContent(signedInShell());
    size = QSize(kShellWidth, static_cast<int>(std::ceil(1.1 * fitHeight())));
  }
  bodyHost->updateGeometry();
  // Never below what keeps every bar whole and the console's rows in view.
  size = size.expandedTo(screenMinimum(chromeHost, bodyHost));
  fitWindow(size);
}

namespace {

// QUIBO_GUI_WINDOW_AREA ("x,y,width,height", desktop coordinates): the part of the screen this
// window is fitted and kept in, as two windows side by side on one screen need.
std::optional<QRect> windowAreaFromEnv() {
  const QString text = qEnvironmentVariable("QUIBO_GUI_WINDOW_AREA").trimmed();
  if (text.isEmpty()) return std::nullopt;
  const QStringList parts = text.split(QLatin1Char(','));
  int v[4] = {};
  bool ok = parts.size() == 4;
  for (int i = 0; ok && i < 4; ++i) v[i] = parts[i].trimmed().toInt(&ok);
  if (!ok || v[2] <= 0 || v[3] <= 0) {
    static const bool once = [&] {
      clilog::Logf("[app] QUIBO_GUI_WINDOW_AREA %q is not x,y,width,height; the whole screen is used",
                   text.toStdString());
      return true;
    }();
    (void)once;
    return std::nullopt;
  }
  return QRect(v[0], v[1], v[2], v[3]);
}

// The available area of the window's whole screen.
QRect wholeScreen(const Ui& ui) {
  if (ui.screenAreaOverride) return ui.screenAreaOverride();
  QScreen* screen = ui.win ? ui.win->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

QRect Ui::screenArea() const {
  const QRect area = wholeScreen(*this);
  // A part of the screen the user gave this window (two windows side by side); never beyond
  // the screen itself.
  if (const std::optional<QRect> part = windowAreaFromEnv(); part && !area.isEmpty()) {
    const QRect both = area & *part;
    if (!both.isEmpty()) return both;
  }
  return area;
}

bool Ui::eventFilter(QObject* watched, QEvent* e) {
  if (watched == win && e->type() == QEvent::Show) {
    // The window manager's frame comes with the first frames after the show, at once under
    // most, a little later under some.
    QPointer<QMainWindow> w = win;
    for (int ms : {0, 300}) {
      QTimer::singleShot(ms, this, [this, w] {
        if (w && w == win && w->isVisible()) fitWindow(w->size());
      });
    }
  }
  return QObject::eventFilter(watched, e);
}

void Ui::fitWindow(QSize want) {
  if (!win) return;
  if (!win->property("quiboFitted").toBool()) {
    win->setProperty("quiboFitted", true);
    win->installEventFilter(this);
  }
  const QRect area = screenArea();
  if (!area.isEmpty()) {
    // What the window manager adds around the window is known only once it is shown.
    const QMargins frame = frameMargins(win);
    const QSize room = area.size().shrunkBy(frame);
    // Taller than the screen: the columns scroll; the window's own minimum still holds, within
    // the whole screen where a part of it is narrower than that minimum.
    const QSize screenRoom = wholeScreen(*this).size().shrunkBy(frame);
    want = want.boundedTo(room).expandedTo(win->minimumSizeHint().boundedTo(screenRoom));
  }
  win->resize(want);
  if (win->isVisible()) placeOnScreen(false);
}

void Ui::placeOnScreen(bool centre) {
  if (!win) return;
  const QRect area = screenArea();
  if (area.isEmpty()) return;
  const QMargins frame = frameMargins(win);
  const QSize outer = win->size().grownBy(frame);
  QPoint topLeft = win->isVisible() || !centre ? win->pos() : QPoint();
  if (centre) {
    topLeft = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, outer, area).topLeft();
  } else {
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  }
  // Wider than the part of the screen it was given: as near to that part as the whole screen
  // lets it stand.
  if (const QRect screen = wholeScreen(*this); screen != area && !screen.isEmpty()) {
    topLeft.setX(std::clamp(topLeft.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - outer.width())));
    topLeft.setY(std::clamp(topLeft.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - outer.height())));
  }
  // move() places the frame's top left corner.
  if (topLeft != win->pos()) win->move(topLeft);
}

QWidget* Ui::signedInShell() {
  accountHost = newHost("accountHost");
  tabBarHost = newHost("tabBarHost");
  consoleHost = newHost("consoleHost");
  workspaceHost = newHost("workspaceHost");

  auto* spacer = new QWidget;
  // Room above the name and below "Sign out": the block is taller than the tab bar's text.
  QWidget* bar = borderBox(nullptr, nullptr, tabBarHost, padded(accountHost, 6, 6, 16, 16), spacer);
  QWidget* topBar = stackOf({rectOf(kTopBarColour), bar});
  topBar->setObjectName(QStringLiteral("topBar"));
  auto* chrome = new QWidget;
  chrome->setObjectName(QStringLiteral("chrome"));
  auto* v = new QVBoxLayout(chrome);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(topBar);
  v->addWidget(hbar(colLine.q(), 1));
  setChrome(chrome);
  // The empty frame goes into the window first and the panels into it: a finished tree moved
  // into a styled window is polished again at every level it is moved through.
  bodyHost->setContent(workspaceHost);
  accountHost->setContent(panel(hooks.accountBlock));
  tabBarHost->setContent(tabBar());
  rebuildWorkspace();
  refreshConsolePanel();  // into the console's host, which the workspace now holds
  return workspaceHost;
}

float Ui::fitHeight() {
  // The relay tab as shown: its panels are measured where they stand, not built again.
  QWidget* tabs = tabBarHost ? tabBarHost->content() : nullptr;
  QWidget* strip = roleStripHost ? roleStripHost->content() : nullptr;
  QWidget* column = relayLeftHost ? relayLeftHost->content() : nullptr;
  QWidget* server = serverBarHost ? serverBarHost->content() : nullptr;
  QWidget* account = accountHost ? accountHost->content() : nullptr;
  if (tabKey == "relay" && tabs && strip && column && server && account) {
    int h = shownHeight(tabs) + shownHeight(strip) + shownHeight(column) + shownHeight(server);
    h += 1 + 5 + shownHeight(account) + 5;
    return static_cast<float>(h + 1 + 1 + 6);
  }
  return builtHeight();
}

float Ui::builtHeight() {
  int h = measuredHeight(tabBar());
  h += measuredHeight(roleStrip(*this));
  h += measuredHeight(padded(tightColumn({panel(hooks.deploymentSelect), panel(hooks.statusPanel),
                                          panel(hooks.pathStrip), panel(hooks.relayConfig)},
                                         13),
                             16, 16, 18, 18));
  h += measuredHeight(panel(hooks.serverBar));
  auto* account = new QWidget;
  auto* v = new QVBoxLayout(account);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(hbar(colLine.q(), 1));
  v->addWidget(padded(panel(hooks.accountBlock), 5, 5, 16, 16));
  h += measuredHeight(account);
  return static_cast<float>(h + 1 + 1 + 6);
}

QWidget* Ui::tabBar() {
  auto* brandRow = new QWidget;
  auto* line = new hCenterLayout(8);
  brandRow->setLayout(line);
  line->addWidget(quiboMark(15));
  line->addWidget(txt(QStringLiteral("Quibo"), colT1.q(), true, 13));
  QLabel* tag = monoTxt(QString::fromStdString(buildTag()), colT4.q(), 10);
  tag->setObjectName(QStringLiteral("buildTag"));
  line->addWidget(tag);
  QWidget* brand = padded(brandRow, 10, 8, 0, 0);
  QWidget* divider = padded(fixed(rectOf(colLine.q()), 1, 16), 9, 11, 12, 12);

  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("tabBar"));
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(14, 0, 12, 0);
  h->setSpacing(0);
  h->addWidget(brand, 0, Qt::AlignVCenter);
  h->addWidget(divider, 0, Qt::AlignVCenter);
  for (const TabSpec& spec : kTabs) h->addWidget(tab(*this, spec), 0, Qt::AlignBottom);
  return bar;
}

void Ui::showTab(const std::string& key) {
  tabKey = key;
  if (tabBarHost) tabBarHost->setContent(tabBar());
  rebuildWorkspace();
}

// Built from the outside in. Under the style sheet a polished widget is polished again, with
// its subtree, at every move to a new parent, and a scroll area polishes what it holds as it is
// made: the frame goes into the window first, then each side into its place, and the relay
// column into its scrolled host last, so that nothing is polished more than twice.
void Ui::rebuildWorkspace() {
  if (!workspaceHost) return;
  const std::string key = tabKey;
  if (key == "mesh" && hooks.ensureMeshModel) hooks.ensureMeshModel(*this);
  host* leftSide = newHost("leftSideHost");
  host* rightSide = newHost("rightSideHost");
  QWidget* right = borderBox(nullptr, nullptr, vbar(colLine.q(), 1), nullptr, rightSide);
  QWidget* left = fixW(leftSide, kLeftPanelWidth);
  left->setFixedWidth(kLeftPanelWidth);
  QWidget* ws = borderBox(nullptr, nullptr, left, nullptr, right);
  ws->setObjectName(QString::fromStdString("workspace-" + key));
  workspaceHost->setContent(ws);
  rightSide->setContent(rightPanelFor(key));
  leftSide->setContent(leftPanelFor(key));
  if (key != "sim" && key != "mesh") refreshRelayLeft();
}

QWidget* Ui::leftPanelFor(const std::string& key) {
  if (key == "sim") return vScroll(panel(hooks.simColumn));
  if (key == "mesh") return panel(hooks.meshLeftPanel);
  return relayLeftPanelBody();
}

QWidget* Ui::rightPanelFor(const std::string& key) {
  if (key != "mesh") return stackOf({rectOf(colConsole.q()), consoleHost});

  QWidget* table = padded(panel(hooks.meshNodeTable), 10, 0, 4, 4);
  table->setObjectName(QStringLiteral("meshNodeTableBox"));
  if (meshSplit) {
    const QList<int> sizes = meshSplit->sizes();
    const int total = sizes.size() == 2 ? sizes[0] + sizes[1] : 0;
    if (total > 0 && sizes[0] > 0) meshSplitOffset = static_cast<double>(sizes[0]) / total;
  }
  if (meshSplitOffset <= 0 || meshSplitOffset >= 1) meshSplitOffset = 0.7;

  auto* split = new QSplitter(Qt::Vertical);
  split->setObjectName(QStringLiteral("meshSplit"));
  split->setChildrenCollapsible(false);
  split->addWidget(table);
  split->addWidget(consoleHost);
  // Proportions: the splitter scales them to its height when it is first laid out.
  constexpr int kScale = 100000;
  const int top = static_cast<int>(std::lround(meshSplitOffset * kScale));
  split->setSizes({top, kScale - top});
  QObject::connect(split, &QSplitter::splitterMoved, this, [this, split] {
    const QList<int> sizes = split->sizes();
    const int total = sizes[0] + sizes[1];
    if (total > 0 && sizes[0] > 0) meshSplitOffset = static_cast<double>(sizes[0]) / total;
  });
  meshSplit = split;
  return stackOf({rectOf(colConsole.q()), split});
}

QWidget* Ui::relayLeftPanelBody() {
  roleStripHost = newHost("roleStripHost", roleStrip(*this));
  relayLeftHost = newHost("relayLeftHost");
  auto* top = new QWidget;
  auto* v = new QVBoxLayout(top);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(roleStripHost);
  v->addWidget(hbar(colLine.q(), 1));
  // The column itself goes in later (rebuildWorkspace), once the workspace stands in the window.
  QWidget* body = borderBox(top, hostServerBar(), nullptr, nullptr, vScroll(relayLeftHost));
  body->setObjectName(QStringLiteral("relayLeft"));
  return body;
}

QWidget* Ui::relayColumn() {
  statusHost = newHost("statusHost", panel(hooks.statusPanel));
  return padded(tightColumn({panel(hooks.deploymentSelect), statusHost, panel(hooks.pathStrip),
                             panel(hooks.relayConfig)},
                            13),
                16, 16, 18, 18);
}

void Ui::refreshRelayLeft() {
  if (!relayLeftHost) return;
  relayLeftHost->setContent(relayColumn());
}

QWidget* Ui::hostServerBar() {
  serverBarHost = newHost("serverBarHost", panel(hooks.serverBar));
  return serverBarHost;
}

QWidget* Ui::buildPanel(const std::string& name) {
  if (name == "tabBar") return tabBar();
  if (name == "roleStrip") return roleStrip(*this);
  if (name == "deploymentSelect") return panel(hooks.deploymentSelect);
  if (name == "statusPanel") return panel(hooks.statusPanel);
  if (name == "pathStrip") return panel(hooks.pathStrip);
  if (name == "relayConfig") return panel(hooks.relayConfig);
  if (name == "serverBar") return panel(hooks.serverBar);
  if (name == "accountBlock") return panel(hooks.accountBlock);
  return new QWidget;
}

}  // namespace quibo::gui
