/*
 * Keeps a bounded store of log lines and draws it as a panel that can be filtered and searched. A
 * line appended on one thread goes into the store under logsMu, and the first of a burst posts a
 * request to the GUI thread, where a timer ends in rebuildConsoleBody. That method copies the
 * store, filters the copy and replaces the row widgets. Search, Clear and width changes lead to
 * the same rebuild. console() has to build a panel first, because the rebuild returns at once
 * while consoleBody is unset.
 */
#include "quibo-gui/shell/console.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <memory>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "clilog/clilog.h"
#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/runlog.h"

namespace quibo::gui {
namespace {

const char* const kRowName = "consoleRow";
const char* const kNoMatchName = "consoleNoMatch";

struct levelColours {
  Rgba level;
  Rgba message;
};

// Levels are compared exactly, in lower case; "info" and unknown words share the last pair.
levelColours coloursOf(const std::string& lvl) {
  if (lvl == "error") return {colDanger, Rgba{0xd8, 0xaa, 0xaa}};
  if (lvl == "warn") return {colAmber, Rgba{0xcd, 0xb4, 0x88}};
  if (lvl == "debug") return {colSage, Rgba{0x8c, 0x9b, 0xb0}};
  return {colSage, colT2};
}

QString fromUtf8(const std::string& s) {
  // Passing the size keeps text that follows an embedded NUL byte.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QByteArray bytes(const std::string& s) {
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// The rounded back of a level pill; its fill follows the pointer.
class pillBack : public QWidget {
 public:
  explicit pillBack(QColor fill) : fill_(fill) { setAttribute(Qt::WA_TranslucentBackground); }
  void setFill(QColor fill) {
    fill_ = fill;
    update();
  }
  QColor fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }

 private:
  QColor fill_;
};

// Calls back when the watched widget changes size.
class resizeWatch : public QObject {
 public:
  resizeWatch(QWidget* watched, std::function<void()> onResize)
      : QObject(watched), onResize_(std::move(onResize)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) onResize_();
    // Returning false lets the widget handle the event itself as well.
    return false;
  }

 private:
  std::function<void()> onResize_;
};

// The font of every console text: monospace, 11 units.
QFont consoleFont() {
  QFont f = QApplication::font();
  f.setFamilies(monoFontFamilies());
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  setUnitSize(f, 11);
  return f;
}

// One console row, painted: the time, level and source columns side by side, then the
// message pieces stacked under each other. A row is a single widget, so redrawing 300 of them
// stays cheap.
class consoleRowWidget : public QWidget {
 public:
  // Measures and converts the texts once, so that paintEvent only has to draw. Each column starts
  // where the previous one ends plus the gap: with a time text 84 wide and a gap of 10, time
  // starts at 22 and level at 22 + 84 + 10 = 116. The message column follows by the same rule.
  consoleRowWidget(consoleRowView view, const QFont& font, const QFontMetrics& fm, int gap)
      : view_(std::move(view)), font_(font) {
    setObjectName(kRowName);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    lineHeight_ = fm.height();
    ascent_ = fm.ascent();
    int x = kSide;
    for (const std::string* col : {&view_.ts, &view_.lvl, &view_.src}) {
      texts_.append(fromUtf8(*col));
      xs_.append(x);
      x += fm.horizontalAdvance(texts_.last()) + gap;
    }
    msgX_ = x;
    int widest = 0;
    for (const std::string& piece : view_.pieces) {
      pieces_.append(fromUtf8(piece));
      widest = std::max(widest, fm.horizontalAdvance(pieces_.last()));
    }
    // Height follows the number of pieces: three pieces with a line height of 14 give 2 * 2 + 3 *
    // 14 = 46.
    size_ = QSize(msgX_ + widest + kSide,
                  2 * kVertical + lineHeight_ * static_cast<int>(pieces_.size()));
  }

  const consoleRowView& view() const { return view_; }
  QSize sizeHint() const override { return size_; }
  // A minimum width of 0 keeps a long message from forcing the scrolled body wider than its
  // viewport, where the horizontal bar is switched off. The height stays fixed so no piece is cut.
  QSize minimumSizeHint() const override { return QSize(0, size_.height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font_);
    // drawText takes the baseline and not the top edge, hence the added ascent.
    const int baseline = kVertical + ascent_;
    // Must stay in the order in which the constructor fills texts_: time, level, source.
    const QColor colours[] = {colT4.q(), view_.levelColour, colT3.q()};
    for (qsizetype i = 0; i < texts_.size(); ++i) {
      p.setPen(colours[i]);
      p.drawText(QPoint(xs_[i], baseline), texts_[i]);
    }
    p.setPen(view_.messageColour);
    for (qsizetype i = 0; i < pieces_.size(); ++i) {
      p.drawText(QPoint(msgX_, baseline + static_cast<int>(i) * lineHeight_), pieces_[i]);
    }
  }

 private:
  static constexpr int kSide = 22;
  static constexpr int kVertical = 2;
  consoleRowView view_;
  QFont font_;
  QList<QString> texts_;
  QList<int> xs_;
  QList<QString> pieces_;
  int msgX_ = 0;
  int lineHeight_ = 0;
  int ascent_ = 0;
  QSize size_;
};

// Turns a stored line into padded, coloured text. The widths 12, 6 and 10 line the columns up in
// the monospace font; the source goes through trunc with 9 before it is padded to 10, which keeps
// a space before the message.
consoleRowView rowView(const logLine& line, int wrapChars) {
  const levelColours c = coloursOf(line.lvl);
  consoleRowView v;
  v.ts = padRight(bytes(line.ts), 12).toStdString();
  v.lvl = padRight(bytes(line.lvl).toUpper(), 6).toStdString();
  v.src = padRight(trunc(bytes(line.src), 9), 10).toStdString();
  for (const QByteArray& piece : wrapLines(bytes(line.msg), wrapChars)) {
    v.pieces.push_back(piece.toStdString());
  }
  // A row's height is counted from its pieces, so an empty message still needs one piece to take
  // up a line.
  if (v.pieces.empty()) v.pieces.emplace_back();
  v.levelColour = c.level.q();
  v.messageColour = c.message.q();
  return v;
}

}  // namespace

ConsoleState::ConsoleState() : poster_(std::make_unique<QObject>()) {
  // The constructor may run off the GUI thread, and an object can only be moved away by the thread
  // it lives on, which here is the constructing one. Without an application object the poster
  // stays where it was made.
  if (QCoreApplication* app = QCoreApplication::instance()) poster_->moveToThread(app->thread());
}

ConsoleState::~ConsoleState() = default;

void ConsoleState::appendLog(std::string ts, std::string lvl, std::string src, std::string msg) {
  bool wasPending = false;
  {
    std::lock_guard lock(logsMu);
    logs.push_back(logLine{std::move(ts), std::move(lvl), std::move(src), std::move(msg)});
    while (logs.size() > kConsoleLines) logs.pop_front();
    // Testing and setting the flag in one locked step means that a single caller per burst sees it
    // false and schedules. Fifty lines within the 120 ms delay cause one redraw. The call itself
    // is made after the lock is released.
    wasPending = consolePending;
    consolePending = true;
  }
  if (!wasPending) scheduleRedraw();
}

void ConsoleState::requestRedraw() {
  bool wasPending = false;
  {
    // Shares the flag with appendLog, so a resize during a burst of lines does not start a second
    // timer.
    std::lock_guard lock(logsMu);
    wasPending = consolePending;
    consolePending = true;
  }
  if (!wasPending) scheduleRedraw();
}

void ConsoleState::scheduleRedraw() {
  // Timers need an event loop, which the writing thread may not have: the GUI thread starts the
  // one single-shot of this burst.
  QObject* poster = poster_.get();
  // The queued call runs on the poster's thread, whichever thread asked for it. The poster is the
  // context of both this call and the timer, so Qt drops them once it is destroyed with the
  // ConsoleState they capture.
  QMetaObject::invokeMethod(
      poster,
      [this, poster] {
        QTimer::singleShot(kConsoleRedrawMs, poster, [this] {
          {
            std::lock_guard lock(logsMu);
            // Cleared before the rebuild copies the store. A line arriving after this point
            // schedules its own redraw; were the flag cleared after the rebuild, a line added
            // between copy and clear would stay undrawn until something else asked for a redraw.
            consolePending = false;
          }
          rebuildConsoleBody();
        });
      },
      Qt::QueuedConnection);
}

std::vector<logLine> ConsoleState::logsCopy() const {
  std::lock_guard lock(logsMu);
  return {logs.begin(), logs.end()};
}

void ConsoleState::seedStartupLogs(const StartupFacts& facts) {
  clilog::Logf("[app] quibo-relay %s build %s (%s/%s) started", facts.version, facts.build,
               buildOS(), buildArch());
  logStartupProblems();
  // Exactly one of the three sign-in lines is written, and an unreadable credential is told apart
  // from an absent one.
  if (facts.signedIn) {
    clilog::Logf("[auth] device authorized · %s", facts.userEmail);
  } else if (credentialUnreadable()) {
    clilog::Log("[auth] stored credential unreadable · device sign-in required");
  } else {
    clilog::Log("[auth] no stored credential · device sign-in required");
  }
  clilog::Logf("[cfg] control server = %s", hostOnly(facts.server));
  const std::string logPath = openLogFilePath();
  // Left out when no run log is open, so the start-up lines are then one fewer.
  if (!logPath.empty()) clilog::Logf("[cfg] log file = %s", logPath);
  clilog::Logf("[relay] role=%s · %s", facts.role, facts.relayState);
}

// Builds a fresh panel each time from the kept filter and search text, then points consoleBody and
// consoleScroll at it. The panel is returned without a parent, so the caller has to place it in a
// host.
QWidget* ConsoleState::console() {
  const int pad = static_cast<int>(themeSize("padding"));
  auto* panel = new QWidget;
  panel->setObjectName("consolePanel");

  // Title group, with the live marker while a session runs.
  auto* title = new QWidget;
  auto* titleRow = new hCenterLayout(10, title);
  titleRow->addWidget(eyebrow(QStringLiteral("Console"), colT2.q()));
  // Read once per build: the live marker changes only when the panel is built again. An unset
  // callback counts as no session.
  const std::string state = consoleRelayState ? consoleRelayState() : std::string();
  if (state == "relaying" || state == "connecting") {
    auto* live = new QWidget;
    live->setObjectName("consoleLive");
    auto* liveRow = new hCenterLayout(5, live);
    liveRow->addWidget(dotWithRing(colGreen.q(), 6));
    liveRow->addWidget(txt(QStringLiteral("live"), colT3.q(), false, 10.5));
    titleRow->addWidget(live);
  }

  // Search box, level pills and Clear.
  auto* search = new QLineEdit;
  search->setObjectName("consoleSearch");
  search->setPlaceholderText(QStringLiteral("Search…"));
  // Set before textChanged is connected, so restoring the kept search text does not trigger a
  // rebuild.
  search->setText(fromUtf8(logSearch));
  search->setFixedSize(170, search->minimumSizeHint().height());
  QObject::connect(search, &QLineEdit::textChanged, search, [this](const QString& text) {
    logSearch = text.toStdString();
    rebuildConsoleBody();
  });

  auto* pills = new QWidget;
  auto* pillRow = new QHBoxLayout(pills);
  pillRow->setContentsMargins(0, 0, 0, 0);
  pillRow->setSpacing(pad);
  static const std::pair<const char*, const char*> kPills[] = {
      {"all", "All"}, {"info", "Info"}, {"warn", "Warn"}, {"error", "Err"}, {"debug", "Debug"}};
  QObject* poster = poster_.get();
  for (const auto& [key, label] : kPills) {
    const bool current = logFilter == key;
    auto* stack = new QWidget;
    auto* grid = new QGridLayout(stack);
    grid->setContentsMargins(0, 0, 0, 0);
    auto* back = new pillBack(current ? colSurface2.q() : colTransparent.q());
    QLabel* text = txt(QString::fromLatin1(label), (current ? colT1 : colT3).q(), false, 10);
    text->setContentsMargins(7, 3, 7, 3);
    // Back and label share one grid cell, and the label is added second so that it lies on top;
    // its margins give the pill its size.
    grid->addWidget(back, 0, 0);
    grid->addWidget(text, 0, 0);
    std::string k = key;
    auto* pill = newTappable(stack, [this, poster, k] {
      logFilter = k;
      // The panel that holds this pill is replaced: not from inside its own event.
      QTimer::singleShot(0, poster, [this] {
        // Only a newly built panel moves the highlight to the tapped pill; the fallback refreshes
        // the rows alone.
        if (refreshConsolePanel) {
          refreshConsolePanel();
        } else {
          rebuildConsoleBody();
        }
      });
    });
    pill->setObjectName(QStringLiteral("consolePill_") + QString::fromLatin1(key));
    // The current pill gets no hover handler, since leaving it would set its fill to transparent
    // and lose the mark of the selection.
    if (!current) {
      pill->onPointerOver = [back](bool over) {
        back->setFill(over ? QColor(255, 255, 255, 18) : colTransparent.q());
      };
    }
    pillRow->addWidget(pill, 0, Qt::AlignVCenter);
  }

  auto* clear = newTappable(txt(QStringLiteral("Clear"), colT3.q(), false, 11), [this] {
    {
      // The lock must end before the rebuild, which takes logsMu again through logsCopy;
      // std::mutex is not recursive, so holding it would deadlock.
      std::lock_guard lock(logsMu);
      logs.clear();
    }
    rebuildConsoleBody();
  });
  clear->setObjectName("consoleClear");

  auto* tools = new QWidget;
  auto* toolRow = new QHBoxLayout(tools);
  toolRow->setContentsMargins(0, 0, 0, 0);
  toolRow->setSpacing(pad);
  toolRow->addWidget(search, 0, Qt::AlignVCenter);
  toolRow->addWidget(pills, 0, Qt::AlignVCenter);
  toolRow->addWidget(clear, 0, Qt::AlignVCenter);

  auto* bar = new QWidget;
  bar->setObjectName("consoleBar");
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(16, 9, 16, 9);
  barRow->setSpacing(pad);
  barRow->addWidget(title, 0, Qt::AlignVCenter);
  barRow->addStretch(1);
  barRow->addWidget(tools, 0, Qt::AlignVCenter);

  // Body: the rows in a vertical scroller.
  auto* body = new QWidget;
  body->setObjectName("consoleBody");
  body->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(0, 8, 0, 8);
  rows->setSpacing(pad);
  rows->setAlignment(Qt::AlignTop);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("consoleScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setWidget(body);
  // The host's console colour shows through, also under the application's stylesheet.
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QWidget#consoleBody { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  // Room for at least kConsoleMinLines one-line rows, on every tab and at the window's
  // smallest size.
  {
    // The 2 * 2 repeats the row widget's vertical padding and the 8 + 8 below repeats the body's
    // margins, so they have to change together. With a font height of 14 and a pad of 4, a row is
    // 18 and the minimum is 16 + 10 * 18 + 9 * 4 = 232.
    const int row = 2 * 2 + QFontMetrics(consoleFont()).height();
    scroll->setMinimumHeight(8 + 8 + kConsoleMinLines * row + (kConsoleMinLines - 1) * pad);
  }

  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(bar);
  column->addWidget(scroll, 1);

  // The console follows its newest line: while the bar is at the bottom it stays there when the
  // range grows (rows laid out late, the scroller first shown or resized on another tab); once
  // the user scrolls up it stays where they put it.
  QScrollBar* vbar = scroll->verticalScrollBar();
  auto follow = std::make_shared<bool>(true);
  QObject::connect(vbar, &QScrollBar::valueChanged, scroll,
                   [vbar, follow](int v) { *follow = v >= vbar->maximum(); });
  QObject::connect(vbar, &QScrollBar::rangeChanged, scroll, [vbar, follow](int, int max) {
    if (*follow) vbar->setValue(max);
  });

  // Rows built before the scroller had its real width are rewrapped once it has.
  new resizeWatch(scroll, [this, scroll] {
    // Skips scrollers of replaced panels and width changes that leave the wrap count alone. Going
    // through requestRedraw turns a drag of the window edge into few rebuilds instead of one per
    // resize event.
    if (consoleScroll == scroll && consoleWrapChars(scroll->width()) != wrapUsed_) requestRedraw();
  });

  // Both pointers must be set before the first rebuild, which needs the body to fill and the
  // scroller to find the wrap width.
  consoleBody = rows;
  consoleScroll = scroll;
  rebuildConsoleBody();
  return panel;
}

void ConsoleState::rebuildConsoleBody() {
  if (consoleBody == nullptr) return;
  // Working on a copy lets writers go on appending while the widgets are built.
  const std::vector<logLine> copy = logsCopy();
  const int wrap = consoleWrapChars(consoleScroll != nullptr ? consoleScroll->width() : -1);
  // Remembered so that the resize watcher can tell whether the rows on screen need wrapping again.
  wrapUsed_ = wrap;

  // takeAt gives up the layout item but does not delete its widget, so both are deleted here.
  while (QLayoutItem* item = consoleBody->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  int shown = 0;
  const QFont font = consoleFont();
  const QFontMetrics fm(font);
  const int gap = static_cast<int>(themeSize("padding"));
  for (const logLine& line : copy) {
    if (!consoleLineVisible(line, logFilter, logSearch)) continue;
    consoleBody->addWidget(new consoleRowWidget(rowView(line, wrap), font, fm, gap));
    ++shown;
  }
  // An empty store shows an empty body; the notice appears only when there are lines and the
  // filters hide them all.
  if (!copy.empty() && shown == 0) {
    auto* none = new QWidget;
    none->setObjectName(kNoMatchName);
    auto* h = new QHBoxLayout(none);
    h->setContentsMargins(22, 4, 22, 4);
    h->addWidget(monoTxt(QStringLiteral("no matching lines"), colT4.q(), 11));
    h->addStretch(1);
    consoleBody->addWidget(none);
  }
  ++consoleRebuilds;
  // Applies the new layout now instead of at the next event-loop turn.
  consoleBody->activate();
  if (consoleScroll != nullptr) {
    QScrollBar* bar = consoleScroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    // The range grows once the scroller has laid the new rows out.
    QTimer::singleShot(0, consoleScroll, [bar] { bar->setValue(bar->maximum()); });
  }
}

// Reads the views back from the widgets and not from the store, so filtering and wrapping are as
// last drawn.
std::vector<consoleRowView> ConsoleState::consoleRowViews() const {
  std::vector<consoleRowView> out;
  if (consoleBody == nullptr) return out;
  for (int i = 0; i < consoleBody->count(); ++i) {
    QWidget* w = consoleBody->itemAt(i)->widget();
    // The row class has no Q_OBJECT macro, so qobject_cast cannot be used for it.
    if (auto* row = dynamic_cast<consoleRowWidget*>(w)) {
      out.push_back(row->view());
    } else if (w != nullptr) {
      consoleRowView v;
      if (auto* label = w->findChild<QLabel*>()) v.pieces.push_back(label->text().toStdString());
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::vector<std::string> ConsoleState::consoleRowTexts() const {
  std::vector<std::string> out;
  for (const consoleRowView& v : consoleRowViews()) {
    // The columns are already padded, so "WARN" comes as "WARN" plus two spaces and no separator
    // is added.
    std::string text = v.ts + v.lvl + v.src;
    for (std::size_t k = 0; k < v.pieces.size(); ++k) {
      if (k > 0) text += '\n';
      text += v.pieces[k];
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace quibo::gui
