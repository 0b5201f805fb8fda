// The window at its smallest size on every screen, tab and preview word: nothing overlaps,
// nothing is cut off, every label's text fits its rectangle, and the console keeps its rows.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSplitterHandle>
#include <gtest/gtest.h>

#include "quibo-gui/console.h"
#include "quibo-gui/startup.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

// What the user reads or presses: the widgets that must be whole and apart.
bool isLeaf(const QWidget* w) {
  return qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w) ||
         qobject_cast<const QAbstractButton*>(w) || w->objectName() == QLatin1String("consoleRow");
}

bool insideScroller(const QWidget* w, const QWidget* window) {
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (qobject_cast<const QScrollArea*>(p)) return true;
  }
  return false;
}

QRect inWindow(const QWidget* w, const QWidget* window) {
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The part of a widget a scroller lets show, in window coordinates.
QRect shownPart(const QWidget* w, const QWidget* window) {
  QRect r = inWindow(w, window);
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (auto* s = qobject_cast<const QScrollArea*>(p)) r &= inWindow(s->viewport(), window);
  }
  return r;
}

QString describe(const QWidget* w) {
  QString s = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) s += QLatin1Char('#') + w->objectName();
  if (auto* l = qobject_cast<const QLabel*>(w)) s += QStringLiteral(" \"") + l->text().left(40) + QLatin1Char('"');
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (!p->objectName().isEmpty()) {
      s += QStringLiteral(" in ") + p->objectName();
      break;
    }
  }
  return s;
}

// Every problem found, one line each.
QStringList layoutProblems(QWidget* window) {
  QStringList out;
  QList<QWidget*> leaves;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || !isLeaf(w)) continue;
    leaves << w;
    const QRect r = inWindow(w, window);
    // Whole: inside the window and inside each ancestor, unless a scroller clips it on purpose.
    if (!insideScroller(w, window)) {
      if (!window->rect().contains(r)) out << QStringLiteral("outside the window: ") + describe(w);
      for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (!inWindow(p, window).contains(r)) {
          out << QStringLiteral("cut off by its parent ") + describe(p) + QStringLiteral(": ") + describe(w);
          break;
        }
      }
    }
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
      const QRect box = l->contentsRect();
      if (l->wordWrap()) {
        if (l->heightForWidth(l->width()) > l->height()) {
          out << QStringLiteral("wrapped text taller than its label: ") + describe(l);
        }
      } else {
        const QFontMetrics fm(l->font());
        for (const QString& line : l->text().split(QLatin1Char('\n'))) {
          if (fm.horizontalAdvance(line) > box.width()) {
            out << QStringLiteral("text %1 wider than its label %2: ")
                       .arg(fm.horizontalAdvance(line))
                       .arg(box.width()) +
                       describe(l);
          }
        }
        if (fm.height() > box.height()) out << QStringLiteral("text taller than its label: ") + describe(l);
      }
    }
  }
  for (int i = 0; i < leaves.size(); ++i) {
    for (int k = i + 1; k < leaves.size(); ++k) {
      QWidget* a = leaves[i];
      QWidget* b = leaves[k];
      if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      if (shownPart(a, window).intersects(shownPart(b, window))) {
        out << QStringLiteral("overlap: ") + describe(a) + QStringLiteral(" / ") + describe(b);
      }
    }
  }
  return out;
}

struct Geometry : ShellFixture {
  // The program's start with a preview word, then the window made as small as it allows.
  void startSmallest(const char* word, const char* tab) {
    ui->role = "client";
    ui->relayState = "signedout";
    applyPreview(*ui, word);
    ui->render();
    win->setCentralWidget(ui->windowContent());
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
    if (tab && ui->tabBarHost) ui->showTab(tab);
    settle();
    win->resize(1, 1);  // clamped to the minimum size
    settle();
  }
};

TEST_F(Geometry, EveryScreenAtItsMinimumSizeIsWholeAndApart) {
  struct Case {
    const char* word;
    const char* tab;  // nullptr: a screen without tabs
  };
  std::vector<Case> cases = {{"setup", nullptr}, {"signedout", nullptr}};
  for (const char* word : {"relaying", "connecting", "dropped", "offline", "unreachable", "sim"}) {
    for (const char* tab : {"relay", "mesh", "sim"}) cases.push_back({word, tab});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + (c.tab ? c.tab : "-"));
    TearDown();
    SetUp();
    startSmallest(c.word, c.tab);
    if (c.tab) {
      for (int i = 0; i < 14; ++i) {
        ui->appendLog("06:00:00.0000", "INFO", "app", "console line " + std::to_string(i));
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return ui->consoleRowTexts().size() >= 14; }, 10000));
      settle();
    }
    const QSize min = win->minimumSize();
    EXPECT_EQ(win->size(), min) << "the window went below its minimum";
    const QStringList problems = layoutProblems(win.get());
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();

    if (c.tab) {
      // At least ten one-line console rows fit in the console's scroller.
      auto* scroll = find<QScrollArea>(QStringLiteral("consoleScroll"));
      ASSERT_NE(scroll, nullptr);
      const int rowHeight = 2 * 2 + QFontMetrics(QFont(QStringLiteral("monospace"))).height();
      EXPECT_GE(scroll->viewport()->height(), kConsoleMinLines * rowHeight)
          << "console " << scroll->viewport()->height() << " px high";
      int whole = 0;
      const QRect view(scroll->viewport()->mapTo(win.get(), QPoint(0, 0)), scroll->viewport()->size());
      for (QWidget* row : scroll->findChildren<QWidget*>(QStringLiteral("consoleRow"))) {
        if (row->isVisibleTo(win.get()) && view.contains(inWindow(row, win.get()))) ++whole;
      }
      EXPECT_GE(whole, kConsoleMinLines) << "rows wholly in view";
      // The console bar's tools sit apart from its title, and the search box from the pills.
      QWidget* search = find(QStringLiteral("consoleSearch"));
      QWidget* pill = find(QStringLiteral("consolePill_all"));
      ASSERT_NE(search, nullptr);
      ASSERT_NE(pill, nullptr);
      EXPECT_LE(inWindow(search, win.get()).right(), inWindow(pill, win.get()).left());
    }
    saveShot(QStringLiteral("min_%1_%2").arg(QString::fromLatin1(c.word),
                                             QString::fromLatin1(c.tab ? c.tab : "screen")));
  }
}

TEST_F(Geometry, TheShellOpensAtTheFittedHeightOrItsMinimumWhicheverIsLarger) {
  for (const char* tab : {"relay", "mesh", "sim"}) {
    SCOPED_TRACE(tab);
    TearDown();
    SetUp();
    signedIn();
    ui->tabKey = tab;
    showWindow();
    const int fitted = static_cast<int>(std::ceil(1.1 * ui->fitHeight()));
    EXPECT_EQ(win->width(), 1398);
    EXPECT_EQ(win->height(), std::max(fitted, win->minimumSize().height()));
    EXPECT_GE(win->height(), win->minimumSize().height());
  }
}

}  // namespace
