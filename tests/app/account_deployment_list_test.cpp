// Deployment lists that scale: a pop-up that scrolls inside the screen, titles cut to their
// column, names with line feeds on one line, and the choice kept over a restart.
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "account_fixture.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/relay/relay.h"

namespace quibo::gui::testing::account_deployment_list_test {
namespace {

// The one-line label of that name in w, or nullptr (also when it is a plain label).
elidedLabel* elidedIn(QWidget* w, const QString& name) {
  return w ? dynamic_cast<elidedLabel*>(w->findChild<QLabel*>(name)) : nullptr;
}

using testsupport::FakeDeployment;

struct DeploymentListTest : AccountFixture {
  void startWith(std::vector<FakeDeployment> list) {
    modelA.SetDeployments("ten-a", std::move(list));
    startSignedIn();
    ASSERT_TRUE(quiet());
  }

  // The label whose whole text is text, in w.
  static QLabel* labelWithText(QWidget* w, const QString& text) {
    for (QLabel* l : w->findChildren<QLabel*>()) {
      if (l->text() == text && l->isVisible()) return l;
    }
    return nullptr;
  }

  static QRect globalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
};

TEST_F(DeploymentListTest, FiftyDeploymentsScrollToTheLastInsideTheScreen) {
  startWith(FakeCloudModel::ManyDeployments(50, "Mast"));
  ASSERT_EQ(ui->deployments.size(), 50u);
  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  QWidget* popup = ui->activePopup;
  const QRect screen = win->screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(popup->geometry())) << "pop-up " << popup->geometry().y() << "+"
                                                  << popup->height() << " on a screen of "
                                                  << screen.height();
  auto* scroll = popup->findChild<QScrollArea*>("popupScroll");
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "50 rows do not fit; the list must scroll";
  EXPECT_TRUE(bar->isVisible()) << "a scroll bar shows that there is more";
  QWidget* last = popup->findChild<QWidget*>("depRow-49");
  ASSERT_NE(last, nullptr);
  auto visible = [&](QWidget* row) {
    const QRect inView(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
    return scroll->viewport()->rect().contains(inView);
  };
  EXPECT_FALSE(visible(last));

  // The wheel moves the list.
  QWheelEvent wheel(QPointF(20, 20), scroll->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(),
                    QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(scroll->viewport(), &wheel);
  EXPECT_GT(bar->value(), 0) << "the wheel scrolls";

  // Keys take it to the end: the last row comes into view.
  EXPECT_TRUE(scroll->hasFocus() || popup->isAncestorOf(QApplication::focusWidget()));
  for (int i = 0; i < 60 && bar->value() < bar->maximum(); ++i) QTest::keyClick(scroll, Qt::Key_PageDown);
  EXPECT_EQ(bar->value(), bar->maximum());
  settle();
  EXPECT_TRUE(visible(last));
  EXPECT_TRUE(popup->grab().save(artifactPath("account-deployment-menu-50-last")));
  QTest::mouseClick(last, Qt::LeftButton, {}, last->rect().center());
  settle();
  EXPECT_EQ(ui->selectedDep, 49);
  EXPECT_EQ(ui->selectedDepID, "dep_0050");
  EXPECT_EQ(labelText("deploymentTitle"), "Mast 50");

  // Dragged to the bar's end by hand works the same.
  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  auto* again = ui->activePopup->findChild<QScrollArea*>("popupScroll");
  ASSERT_NE(again, nullptr);
  again->verticalScrollBar()->setValue(again->verticalScrollBar()->maximum());
  settle();
  QWidget* last2 = ui->activePopup->findChild<QWidget*>("depRow-49");
  EXPECT_TRUE(QRect(last2->mapTo(again->viewport(), QPoint(0, 0)), last2->size())
                  .intersects(again->viewport()->rect()));
  hidePopup(*ui);
}

// Long labels are cut at the column, with the whole label as tool tip; the short id, the
// refresh button and "Start tunnel" keep their room.
TEST_F(DeploymentListTest, LongLabelsAreCutAtTheColumn) {
  installRelay(*ui);  // the status card with its "Start tunnel"
  struct Case {
    const char* shot;
    int length;
  };
  for (const Case c : {Case{"account-deployment-label-50", 50}, Case{"account-deployment-label-200", 200}}) {
    SCOPED_TRACE(c.length);
    QString label;
    while (label.size() < c.length) label += QStringLiteral("Watchtower ");
    label = label.left(c.length);
    modelA.SetDeployments("ten-a", {{"dep_long_label_01", label.toStdString(), "active"}});
    if (!ui->signedIn) {
      startSignedIn();
    } else {
      fetchDeployments(*ui);
    }
    ASSERT_TRUE(quiet());
    ASSERT_EQ(ui->deployments.size(), 1u);
    auto* title = elidedIn(win.get(), "deploymentTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->fullText(), label);
    // Cut in the middle: labels that differ only at their ends stay apart.
    EXPECT_TRUE(title->text().contains(QStringLiteral("\u2026"))) << title->text().toStdString();
    EXPECT_TRUE(title->text().endsWith(label.right(3))) << title->text().toStdString();
    EXPECT_EQ(title->toolTip(), label);
    QWidget* card = find("deploymentSelect");
    QWidget* column = find("relayLeftHost") ? find("relayLeftHost") : card->parentWidget();
    ASSERT_NE(card, nullptr);
    EXPECT_LE(card->width(), column->width()) << "the card stays inside its column";
    auto* shortId = find<QLabel>("deploymentShortId");
    ASSERT_NE(shortId, nullptr);
    EXPECT_EQ(shortId->text(), "dep_long\u2026");
    EXPECT_GE(shortId->width(), shortId->sizeHint().width());
    EXPECT_TRUE(globalRect(card).contains(globalRect(shortId)));
    QWidget* refresh = find("deploymentRefresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(globalRect(card).contains(globalRect(refresh)));
    QLabel* start = labelWithText(win.get(), QStringLiteral("Start tunnel"));
    ASSERT_NE(start, nullptr) << "\"Start tunnel\" is shown whole";
    EXPECT_GE(start->width(), start->sizeHint().width());
    EXPECT_TRUE(globalRect(column).contains(globalRect(start)));
    saveShot(c.shot);

    click("deploymentSelector");
    ASSERT_NE(ui->activePopup, nullptr);
    auto* rowName = elidedIn(ui->activePopup, "depRowName-0");
    ASSERT_NE(rowName, nullptr);
    EXPECT_TRUE(rowName->text().contains(QStringLiteral("\u2026")));
    EXPECT_TRUE(rowName->text().endsWith(label.right(3)));
    EXPECT_LE(ui->activePopup->width(), 360);
    EXPECT_TRUE(ui->activePopup->grab().save(artifactPath(QString::fromLatin1(c.shot) + "-menu")));
    hidePopup(*ui);
  }
  stopRelayTasks(*ui);
}

// Line feeds and other control characters in names and labels show as spaces: one line each.
TEST_F(DeploymentListTest, LineFeedsInNamesShowAsSpaces) {
  // The plain name's heights first, to compare with.
  startWith({{"dep_plain", "Plain", "active"}, {"dep_lf", "North\nTower\r\nWatch\tB\x7f", "active"}});
  settle();
  const int chromeH = find("chrome") ? find("chrome")->height() : 0;
  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  QWidget* plainRow = ui->activePopup->findChild<QWidget*>("depRow-0");
  QWidget* lfRow = ui->activePopup->findChild<QWidget*>("depRow-1");
  ASSERT_NE(plainRow, nullptr);
  ASSERT_NE(lfRow, nullptr);
  EXPECT_EQ(lfRow->height(), plainRow->height()) << "a row of one line";
  auto* name = elidedIn(ui->activePopup, "depRowName-1");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "North Tower  Watch B ");
  EXPECT_TRUE(ui->activePopup->grab().save(artifactPath("account-deployment-menu-line-feeds")));
  QTest::mouseClick(lfRow, Qt::LeftButton, {}, lfRow->rect().center());
  settle();
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower  Watch B ");

  // The display name and the organisation's name in the top bar.
  ui->userName = "Dana\nOkafor";
  serverapi::Org a, b;
  a.ID = "org-a";
  a.Name = "Ops\nNorth";
  b.ID = "org-b";
  b.Name = "B";
  ui->orgs = {a, b};
  refreshAccountBlock(*ui);
  settle();
  EXPECT_EQ(labelText("accountName"), "Dana Okafor");
  EXPECT_EQ(labelText("orgSwitcherLabel"), "Ops North");
  if (chromeH > 0) {
    EXPECT_EQ(find("chrome")->height(), chromeH) << "the top bar keeps its height";
  }
  saveShot("account-line-feeds");
}

// The deployment chosen before a restart is chosen again when the list still holds it, and
// config.json keeps it; gone, nothing replaces it.
TEST_F(DeploymentListTest, ARestartKeepsTheChosenDeployment) {
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->deployments.size(), 2u);
  selectDeployment(*ui, 1);
  ASSERT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512");

  auto restart = [&] {
    stopAccountTasks(*ui);
    win.reset();
    ui.reset();
    settle();
    win = NewMainWindow();
    ui = std::make_unique<Ui>(app, win.get());
    AccountOptions opts;
    installAccount(*ui, opts);
    ui->server = savedServer();
    ui->role = "client";
    ui->loadInitialState();
    showWindow();
    startSignedInTasks(*ui, "");
  };
  restart();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->deployments.size(), 2u);
  EXPECT_EQ(ui->selectedDep, 1);
  EXPECT_EQ(labelText("deploymentTitle"), "Dock B Overlook");
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512") << "config.json keeps the choice";
  saveShot("account-restart-keeps-deployment");

  // Gone from the list: nothing is chosen, and config.json still names the user's choice.
  modelA.SetDeployments("ten-a", {{"dep_north_tower_01", "North Tower Watch", "active"},
                                  {"dep_new", "New Mast", "active"}});
  restart();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->selectedDep, -1);
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512");
}

}  // namespace
}  // namespace quibo::gui::testing::account_deployment_list_test
