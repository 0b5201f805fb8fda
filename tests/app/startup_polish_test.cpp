// Under the application's style sheet a polished widget is polished again, with its whole
// subtree, each time the tree it stands in moves to a new parent. A shell built whole and then
// moved into the window that way took three times as long to its first frame as a bare window.
#include <QApplication>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>

#include "quibo-gui/account/account.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/sim/sim.h"
#include "shell_fixture.h"

namespace quibo::gui {
namespace {

// Counts how often the style polishes each widget (the style sheet's style polishes through it).
class CountingStyle : public QProxyStyle {
 public:
  explicit CountingStyle(const QString& base) : QProxyStyle(QStyleFactory::create(base)) {}
  void polish(QWidget* w) override {
    ++counts[w];
    QProxyStyle::polish(w);
  }
  using QProxyStyle::polish;
  std::map<const QWidget*, int> counts;
};

struct StartupPolish : testing::ShellFixture, ::testing::WithParamInterface<const char*> {
  QString savedStyle;
  QPointer<CountingStyle> style;

  void SetUp() override {
    ShellFixture::SetUp();
    savedStyle = QApplication::style()->name();
    style = new CountingStyle(savedStyle);
    QApplication::setStyle(style);  // the application owns it
  }
  void TearDown() override {
    ShellFixture::TearDown();
    QApplication::setStyle(savedStyle);
  }

  // The program's start: the window's frame, the shell rendered into it, shown.
  void start(const char* role, const char* word) {
    installAccount(*ui);
    installSim(*ui);
    installRelay(*ui);
    installMeshHooks(*ui);
    ui->role = role;
    ui->relayState = "signedout";
    applyPreview(*ui, word);
    style->counts.clear();
    win->setCentralWidget(ui->windowContent());
    ui->render();
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    testing::settle();
  }

  // Polishes of the widgets now in the window, and how many widgets were polished.
  struct Tally {
    int widgets = 0;
    int polishes = 0;
    std::string most;  // the widgets polished most often, for the failure message
  };
  Tally tally() const {
    Tally t;
    std::multimap<int, std::string, std::greater<>> byCount;
    for (QWidget* w : win->findChildren<QWidget*>()) {
      const auto it = style->counts.find(w);
      if (it == style->counts.end()) continue;
      ++t.widgets;
      t.polishes += it->second;
      byCount.emplace(it->second, std::string(w->metaObject()->className()) + "#" +
                                      w->objectName().toStdString());
    }
    int shown = 0;
    for (const auto& [n, name] : byCount) {
      if (shown++ == 8) break;
      t.most += name + " x" + std::to_string(n) + "\n";
    }
    return t;
  }
};

// Each scroll area polishes what it holds as it is made, and what is moved after that is
// polished again: a few widgets around the scroll areas are polished a few times. Built whole
// and moved into the window, the shell polished its widgets nine times each on average.
TEST_P(StartupPolish, TheStartingShellPolishesItsWidgetsAboutOnceEach) {
  start(GetParam(), "relaying");
  const Tally t = tally();
  ASSERT_GT(t.widgets, 100) << "the shell was not built";
  EXPECT_LE(t.polishes, t.widgets * 3 / 2)
      << t.polishes << " polishes of " << t.widgets << " widgets; most:\n" << t.most;
}

INSTANTIATE_TEST_SUITE_P(Roles, StartupPolish, ::testing::Values("client", "relay"));

}  // namespace
}  // namespace quibo::gui
