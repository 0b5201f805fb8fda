/*
 * Loads and stores the one word, "client" or "proxy", that says which side of the link this
 * machine is on, and builds the widgets that show or change it. Both ways of choosing go through
 * saveRole: setupScreen holds a provisional pick until Continue is pressed, while a tap on a strip
 * card goes to commitRole at once. Ui::role is the shared state; the strip cards read it as they
 * are built, so it has to be set before they are rebuilt. The cards are not updated in place: a
 * change makes new ones and hands them to a host. A failed save does not undo the choice in
 * memory.
 */
#include "quibo-gui/shell/role.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "base/user_dirs.h"
#include "cliconfig/fs_platform.h"
#include "cliconfig/internal.h"
#include "clilog/format.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// Values follow the member order of roleInfo. The icon here reaches only the strip card, since
// setupCard picks its own glyph from the role word.
const roleInfo kFieldSide{
    "drone",
    "In the field",
    "On the same network as the drone",
    "Drone link",
    "The box next to the aircraft. Connects Quibo to the drone's video and MAVLink link.",
    {"", ""},
    {"", ""},
};

// Also the record for an unknown or empty role word. The two arrays pair up by index, so a label
// and its value have to stay in the same position.
const roleInfo kCommandCenter{
    "monitor",
    "In the Command Center",
    "On a separate network from the drone",
    "Configuration for your GCS:",
    "This laptop, at the command center. Bridges the live feed and controls to your "
    "ground-control station (GCS).",
    {"Point your GCS MAVLink to:", "Point your GCS RTSP to:"},
    {"127.0.0.1:14551", "127.0.0.1:5554"},
};

constexpr double kLockedOpacity = 0.45;

// The theme's chevron turned to point forward, for the Continue button.
QIcon forwardIcon(const QColor& colour) {
  constexpr int kSize = 32;  // drawn large, shown at the button's icon size
  QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so without the fill noise would show around the glyph.
  img.fill(Qt::transparent);
  QSvgRenderer svg(glyphSvg(QStringLiteral("chevron"), colour));
  QPainter p(&img);
  // Turns the drawing about its centre rather than the corner. With size 32, the bottom middle
  // (16, 32) becomes (0, 16) from the centre, turns to (16, 0) and lands at (32, 16), the right
  // middle.
  p.translate(kSize / 2.0, kSize / 2.0);
  p.rotate(-90);
  p.translate(-kSize / 2.0, -kSize / 2.0);
  svg.render(&p, QRectF(0, 0, kSize, kSize));
  // The painter has to let go of the image before its pixels are read for the pixmap.
  p.end();
  return QIcon(QPixmap::fromImage(img));
}

// A widget with `front` centred over `back`.
QWidget* overCentre(QWidget* back, QWidget* front) {
  auto* w = new QWidget;
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(0, 0, 0, 0);
  // Both widgets share cell 0,0. The back one fills the cell and the front one, added later and so
  // drawn above it, keeps its own size because of the alignment.
  grid->addWidget(back, 0, 0);
  grid->addWidget(front, 0, 0, Qt::AlignCenter);
  return w;
}

QWidget* checkDisc(int size, int glyphSize) {
  return fixed(overCentre(dot(colOlive.q(), size), glyph("check", colDarkInk.q(), glyphSize)), size,
               size);
}

// A label that wraps by words at a fixed width, centred, for the setup screen's lead text.
QWidget* wrappedLabel(const QString& text, const QColor& colour, int width) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  l->setFixedWidth(width);
  // The height for the wrapped lines is worked out from the fixed width, so text and word wrap
  // have to be set by now; otherwise the layout could squeeze the label and cut off lines.
  l->setMinimumHeight(l->heightForWidth(width));
  return l;
}

// Draws one state of a card; `on` is fixed once built, so showing another pick means building the
// card again. `pick` runs on a tap.
QWidget* setupCard(const std::string& role, bool on, std::function<void()> pick) {
  const roleInfo& info = roleInfoFor(role);
  QWidget* icon = fixed(overCentre(roundedRect(colSurface2.q(), colLine2.q(), 9, 1),
                                   glyph(role == "proxy" ? "drone" : "monitor",
                                         on ? colOlive.q() : colT2.q(), 22)),
                        42, 42);

  auto* text = new QWidget;
  auto* col = new QVBoxLayout(text);
  col->setContentsMargins(14, 0, 0, 0);
  col->setSpacing(static_cast<int>(themeSize("padding")));
  col->addWidget(txt(q(info.title), colT1.q(), true, 16));
  col->addWidget(txt(q(info.machine).toUpper(), colOlive.q(), false, 10));
  col->addWidget(hbar(colTransparent.q(), 3));
  col->addWidget(wrappedLeft2(q(info.desc), colT2.q(), 330));

  // The disc and the empty ring both take 22 by 22, so the text beside them does not shift when
  // the pick changes.
  QWidget* mark = on ? checkDisc(22, 12)
                     : fixed(roundedRect(colTransparent.q(), colLine2.q(), 11, 1.5), 22, 22);

  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  const int inset = static_cast<int>(themeSize("innerPadding"));
  h->setContentsMargins(inset, inset, inset, inset);
  h->setSpacing(0);
  h->addWidget(icon, 0, Qt::AlignVCenter);
  h->addWidget(text, 1);
  h->addWidget(mark, 0, Qt::AlignVCenter);

  QWidget* card = stackOf({on ? roundedRect(colOlive.withAlpha(31).q(), colOlive.q(), 10, 1.5)
                              : roundedRect(colInput.q(), colLine.q(), 10, 1.5),
                           row});
  tappable* t = newTappable(card, std::move(pick));
  // setupScreen finds the cards by this name to set the Tab order, so the two have to change
  // together.
  t->setObjectName(q("setupCard-" + role));
  return t;
}

QWidget* stripCard(Ui& ui, const std::string& role) {
  const roleInfo& info = roleInfoFor(role);
  const bool on = role == ui.role;
  QWidget* iconBox =
      fixed(overCentre(on ? roundedRect(colOlive.withAlpha(41).q(), colOlive.q(), 8, 1)
                          : roundedRect(colSurface2.q(), colLine2.q(), 8, 1),
                       glyph(q(info.icon), on ? colOlive.q() : colT3.q(), 18)),
            34, 34);
  auto* text = new QWidget;
  auto* tv = new tightVBox(2);
  text->setLayout(tv);
  tv->addWidget(wrappedTitle(q(info.title), on ? colT1.q() : colT2.q(), 140));
  tv->addWidget(wrappedLeft2(q(info.machine), colT3.q(), 140));

  QWidget* body = padded(iconRow(11, {iconBox, text}), 11, 11, 12, 12);
  auto* card = new QWidget;
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(on ? roundedRect(colOlive.withAlpha(31).q(), colOlive.q(), 7, 1.5)
                     : roundedRect(colInput.q(), colLine2.q(), 7, 1.5),
                  0, 0);
  grid->addWidget(body, 0, 0);
  // Laid in the same grid cell as the body, so the mark takes no width from the text.
  if (on) grid->addWidget(padded(checkDisc(18, 11), 9, 0, 0, 9), 0, 0, Qt::AlignTop | Qt::AlignRight);

  QWidget* out = card;
  // The session state is read once, as the card is built. A card built before a session went live
  // still takes taps, which is why commitRole checks again.
  if (!roleLive(ui)) {
    Ui* u = &ui;
    // The role is captured by value because the parameter is gone by the time of a tap; Ui is held
    // by plain pointer and has to outlive the card.
    out = newTappable(card, [u, role] { commitRole(*u, role); });
  } else {
    // Locked: dimmed, and the tool tip says why.
    auto* dim = new QGraphicsOpacityEffect(card);
    dim->setOpacity(kLockedOpacity);
    // The card takes ownership of the effect, which dims its children along with it.
    card->setGraphicsEffect(dim);
    card->setToolTip(QString::fromUtf8(kLockedReason));
  }
  // Named on the outermost widget, which is the tappable when the card can be picked and the plain
  // card when it is locked.
  out->setObjectName(q("roleCard-" + role));
  return out;
}

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it.
const roleInfo& roleInfoFor(const std::string& role) {
  return role == "proxy" ? kFieldSide : kCommandCenter;
}

std::string roleFilePath() {
  Result<std::string> dir = quibo::UserConfigDir();
  // An unknown directory gives an empty path, which loadRole takes as no role and saveRole as
  // nothing to write.
  if (!dir || dir->empty()) return {};
  return QDir(q(*dir)).filePath(QStringLiteral("quibo/role")).toStdString();
}

// Changes nothing on disk, even when the content is bad. Ui::render shows the setup screen for as
// long as the role is empty.
std::string loadRole() {
  const std::string path = roleFilePath();
  if (path.empty()) return {};
  Result<std::string> data = cliconfig::detail::ReadWholeFile(path);
  if (!data) {
    // No file is the first run; anything else is worth a word.
    if (!data.error().Is(cliconfig::detail::ErrFileAbsent)) {
      noteLocalProblem(clilog::Sprintf("[app] role file %s could not be read: %v; showing the role screen",
                                       {path, data.error()}));
    }
    return {};
  }
  // Surrounding white space is forgiven but case is not: "proxy" with a newline after it is
  // accepted, "Proxy" is not.
  const QByteArray word = QByteArray::fromStdString(*data).trimmed();
  if (word == "client" || word == "proxy") return word.toStdString();
  noteLocalProblem(clilog::Sprintf(
      "[app] role file %s holds %q, not \"client\" or \"proxy\"; showing the role screen, the file "
      "is kept as role.bad when a role is chosen",
      {path, trunc(word, 40).toStdString()}));
  return {};
}

bool saveRole(const std::string& role) {
  const std::string path = roleFilePath();
  // Having nowhere to save counts as success, so no notice is raised.
  if (path.empty()) return true;
  // A preview shows sample states; the user's role stays as it is.
  if (previewMode()) return true;
  // Shared exit for the steps below: it reports the reason and gives the false that the caller
  // returns.
  auto failed = [&](const std::string& why) {
    noteLocalProblem(clilog::Sprintf("[app] role could not be saved to %s: %s; it applies until "
                                     "the program ends",
                                     {path, why}),
                     true);
    return false;
  };
  // QFile creates the file but not its folder, so the folder has to be there before the open.
  const std::string folder = QFileInfo(q(path)).path().toStdString();
  if (Result<void> r = cliconfig::detail::MkdirAll(folder, cliconfig::detail::kDirMode); !r) {
    return failed(r.error().Message());
  }
  // Whatever stood in the file before, other than a role, keeps its bytes in role.bad.
  if (Result<std::string> old = cliconfig::detail::ReadWholeFile(path); old) {
    const QByteArray word = QByteArray::fromStdString(*old).trimmed();
    // An empty file counts as "something else" too. The copy has to succeed before the open below
    // truncates the file; if it fails, the save stops and the old bytes stay in place.
    if (word != "client" && word != "proxy") {
      if (Result<void> r = cliconfig::detail::keepBadCopy(path); !r) return failed(r.error().Message());
    }
  }
  QFile f(q(path));
  // Truncation matters when the new word is shorter: "proxy" written over "client" would otherwise
  // leave "proxyt".
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                  QFileDevice::ReadOther)) {
    return failed(f.errorString().toStdString());
  }
  // QFile buffers writes, so a full disk may show only at the flush; both are checked before the
  // save counts as done.
  if (f.write(role.data(), static_cast<qint64>(role.size())) != static_cast<qint64>(role.size()) ||
      !f.flush()) {
    return failed(f.errorString().toStdString());
  }
  f.close();
  return true;
}

// A tap on a card changes only `chosen`; ui.role and the file stay untouched until Continue is
// pressed.
QWidget* setupScreen(Ui& ui) {
  // Shared by the card handlers and the Continue handler, all of which run after this function has
  // returned.
  auto chosen = std::make_shared<std::string>("client");
  host* cards = newHost("setupCards");
  cards->setFixedWidth(480);

  // Rebuilds both cards after a pick; the old ones go with deleteLater.
  auto fill = std::make_shared<std::function<void()>>();
  // Still empty during the first fill, because the Continue button does not exist yet. It is
  // assigned further down and called once the widgets stand in the screen, then again after each
  // pick.
  auto order = std::make_shared<std::function<void()>>();
  // The cards' handlers own the rebuild; it holds itself only weakly.
  *fill = [cards, chosen, order, weak = std::weak_ptr<std::function<void()>>(fill)] {
    // The lock succeeds because someone strong is always there: the local `fill` on the first
    // call, the tapped card's handler later. Picking "proxy" sets `chosen` and runs this again,
    // which builds two new cards with the check mark on the proxy one.
    std::shared_ptr<std::function<void()>> self = weak.lock();
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(static_cast<int>(themeSize("padding")));
    for (const char* role : {"client", "proxy"}) {
      // `role` points at a string literal, so the handler can keep the bare pointer.
      v->addWidget(setupCard(role, *chosen == role, [chosen, self, role] {
        *chosen = role;
        (*self)();
      }));
    }
    cards->setContent(box);
    // The host keeps the keyboard focus on the card of the same role.
    if (*order) (*order)();
  };
  (*fill)();

  auto* cont = new QPushButton(forwardIcon(colDarkInk.q()), QStringLiteral("Continue"));
  cont->setObjectName(QStringLiteral("continueButton"));
  cont->setFocusPolicy(Qt::StrongFocus);
  cont->setLayoutDirection(Qt::RightToLeft);  // the arrow after the word
  cont->setFixedWidth(480);
  cont->setCursor(Qt::PointingHandCursor);
  // The focus rule trades 2px of padding for a 2px border, 6 + 2 = 8, so the button keeps its size
  // when focus comes and goes.
  cont->setStyleSheet(QStringLiteral(
      "QPushButton#continueButton { background: %1; color: %2; border: none; border-radius: 7px;"
      " padding: 8px; font-weight: bold; }"
      "QPushButton#continueButton:hover { background: %3; }"
      "QPushButton#continueButton:focus { border: 2px solid %4; padding: 6px; }")
                          .arg(colourText(colOlive.q()), colourText(colDarkInk.q()),
                               colourText(colOlive.q().lighter(110)), colourText(colT1.q())));
  Ui* u = &ui;
  // The role is set first because render picks the next screen from it. The result of saveRole is
  // not needed: the choice applies to this run either way.
  QObject::connect(cont, &QPushButton::clicked, cont, [u, chosen] {
    u->role = *chosen;
    saveRole(*chosen);
    u->render();
  });
  // Keyboard: Tab goes client card, proxy card, Continue; Return on a card picks it (the card
  // takes the key), anywhere else it is Continue.
  *order = [cards, cont] {
    // The current cards only: the ones a pick replaced are still children until deleted.
    QWidget* now = cards->content();
    auto* client = now ? now->findChild<QWidget*>(QStringLiteral("setupCard-client")) : nullptr;
    auto* proxy = now ? now->findChild<QWidget*>(QStringLiteral("setupCard-proxy")) : nullptr;
    if (!client || !proxy) return;
    QWidget::setTabOrder(client, proxy);
    QWidget::setTabOrder(proxy, cont);
  };

  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("setupScreen"));
  auto* v = new QVBoxLayout(screen);
  v->setSpacing(static_cast<int>(themeSize("padding")));
  v->addStretch(1);
  QWidget* lead = wrappedLabel(QStringLiteral("Quibo runs differently depending on where it sits "
                                              "relative to the drone. Pick once \u2014 we'll "
                                              "remember it for this computer."),
                               colT2.q(), 420);
  QWidget* items[] = {
      txt(QStringLiteral("SET UP THIS MACHINE"), colOlive.q(), true, 10.5),
      txt(QStringLiteral("Where is this machine?"), colT1.q(), true, 24),
      lead,
      fixW(hbar(colAppBg.q(), 8), 480),
      cards,
      cont,
      fixW(hbar(colAppBg.q(), 4), 480),
      wrappedText(QStringLiteral("Most operators on a laptop are a Client. You can change this "
                                 "from the header \u2014 it's rarely needed."),
                  colT4.q(), Qt::AlignHCenter, 420),
  };
  // The array order is the order from top to bottom; the stretches before and after keep the group
  // in the vertical middle.
  for (QWidget* item : items) v->addWidget(item, 0, Qt::AlignHCenter);
  v->addStretch(1);
  (*order)();
  auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), screen);
  // The shortcut works only while the focus is inside this screen, which is one reason Continue is
  // given the focus below.
  enter->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(enter, &QShortcut::activated, cont, &QPushButton::click);
  // Qt treats the keypad's Enter as a different key from Return, so it needs a shortcut of its
  // own.
  auto* keypadEnter = new QShortcut(QKeySequence(Qt::Key_Enter), screen);
  keypadEnter->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(keypadEnter, &QShortcut::activated, cont, &QPushButton::click);
  // Continue starts with the focus, so Return at once takes the default action.
  QTimer::singleShot(0, cont, [cont] {
    // Runs from the event loop, after the caller has had the chance to put the screen into the
    // window. Focus that some widget already holds is left alone.
    if (cont->isVisible() && !QApplication::focusWidget()) cont->setFocus(Qt::OtherFocusReason);
  });
  return screen;
}

// Shows the role and session state of the moment it is called; the equal stretches give both cards
// the same width.
QWidget* roleStrip(Ui& ui) {
  auto* grid = new QWidget;
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(8);
  g->addWidget(stripCard(ui, "client"), 0, 0);
  g->addWidget(stripCard(ui, "proxy"), 0, 1);
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);

  auto* column = new QWidget;
  auto* tv = new tightVBox(9);
  column->setLayout(tv);
  tv->addWidget(eyebrow(QStringLiteral("This machine is"), colT4.q()));
  tv->addWidget(grid);

  QWidget* strip = stackOf({rectOf(QColor(21, 21, 27)), padded(column, 13, 13, 16, 16)});
  strip->setObjectName(QStringLiteral("roleStrip"));
  return strip;
}

void commitRole(Ui& ui, const std::string& role) {
  // Tapping the card that is already lit ends here, with no write and no rebuild.
  if (roleLive(ui) || role == ui.role) return;
  ui.role = role;
  saveRole(role);
  ui.refreshRelayLeft();
  // The host is missing until the relay tab has been built. The new strip reads ui.role, so this
  // has to follow the assignment above.
  if (ui.roleStripHost) ui.roleStripHost->setContent(roleStrip(ui));
}

}  // namespace quibo::gui
