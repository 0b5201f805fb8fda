// The shell on small laptop screens (1366 x 768, and 1280 x 720: also a 1920 x 1080 screen at
// 150 %) at the scale start-up sets for them: every text it shows is drawn, whole. Qt draws
// widgets broken under a scale factor below 1 (cards come out empty, text cut in half), which a
// fit scale below 1 gave these screens.
//
// Qt reads the scale as the application starts, so each screen runs in a process of its own:
// this program again, with only ScaledShellAlone's test, the screen in QUIBO_SCALED_SCREEN and
// QT_SCALE_FACTOR set as start-up sets it.
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <algorithm>
#include <cmath>
#include <map>
#include <gtest/gtest.h>

#include "quibo-gui/account/account.h"
#include "quibo-gui/kit/fitscale.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/sim/sim.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

constexpr const char* kScaledScreenVar = "QUIBO_SCALED_SCREEN";

// The ink of a picture: pixels that differ clearly from its most common colour (the ground the
// text stands on), and the rectangle they fill. Clearly: by at least 40 % of the largest
// difference in the picture, so that a dimmed text (a disabled card) counts as ink as well.
struct Ink {
  int pixels = 0;
  QRect box;
};

Ink inkOf(const QImage& picture) {
  const QImage img = picture.convertToFormat(QImage::Format_RGB32);
  std::map<QRgb, int> counts;
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) ++counts[line[x]];
  }
  if (counts.empty()) return {};
  const QRgb ground =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  auto difference = [ground](QRgb c) {
    return std::max({std::abs(qRed(c) - qRed(ground)), std::abs(qGreen(c) - qGreen(ground)),
                     std::abs(qBlue(c) - qBlue(ground))});
  };
  int largest = 0;
  for (const auto& [c, n] : counts) largest = std::max(largest, difference(c));
  const int threshold = std::max(12, largest * 2 / 5);
  Ink ink;
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      if (difference(line[x]) < threshold) continue;
      ++ink.pixels;
      ink.box |= QRect(x, y, 1, 1);
    }
  }
  return ink;
}

QRect rectInWindow(const QWidget* w, const QWidget* window) {
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// Wholly in view: inside the window and inside every scroller's viewport around it.
bool wholyShown(const QWidget* w, const QWidget* window) {
  const QRect r = rectInWindow(w, window);
  if (!window->rect().contains(r)) return false;
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (auto* s = qobject_cast<const QScrollArea*>(p)) {
      if (!rectInWindow(s->viewport(), window).contains(r)) return false;
    }
  }
  return true;
}

QString labelName(const QLabel* l) {
  QString s = QStringLiteral("\"") + l->text().left(40) + QStringLiteral("\"");
  for (const QWidget* p = l; p; p = p->parentWidget()) {
    if (!p->objectName().isEmpty()) return s + QStringLiteral(" in ") + p->objectName();
  }
  return s;
}

// Every label the window shows whole, measured in the window's own picture (taken at the
// window's device pixel ratio, as the screen shows it) against the same label painted alone at
// scale 1: its text must be there with most of its ink, as tall and as wide.
QStringList undrawnTexts(QWidget* window, int* checked) {
  QStringList out;
  const QPixmap shot = window->grab();
  const qreal dpr = shot.devicePixelRatio();
  const QImage picture = shot.toImage();
  for (QLabel* l : window->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(window) || l->text().trimmed().isEmpty() || l->width() < 4 || l->height() < 4) continue;
    if (!wholyShown(l, window)) continue;
    const QRect r = rectInWindow(l, window);
    // On the ground the window shows at the label's corner.
    QImage alone(l->size(), QImage::Format_ARGB32_Premultiplied);
    alone.fill(picture.pixelColor(std::clamp(qFloor(r.x() * dpr), 0, picture.width() - 1),
                                  std::clamp(qFloor(r.y() * dpr), 0, picture.height() - 1)));
    l->render(&alone, QPoint(), QRegion(), QWidget::DrawChildren);
    const Ink want = inkOf(alone);
    if (want.pixels < 8) continue;  // a glyph-less text (a dot, a rule)
    ++*checked;
    const QRect device(qFloor(r.x() * dpr), qFloor(r.y() * dpr), qCeil(r.width() * dpr), qCeil(r.height() * dpr));
    const QImage part =
        picture.copy(device).scaled(l->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const Ink got = inkOf(part);
    QStringList why;
    if (got.pixels < want.pixels / 2) why << QStringLiteral("%1 of %2 ink pixels").arg(got.pixels).arg(want.pixels);
    if (got.box.height() < want.box.height() * 7 / 10) {
      why << QStringLiteral("ink %1 px high of %2").arg(got.box.height()).arg(want.box.height());
    }
    if (got.box.width() < want.box.width() * 7 / 10) {
      why << QStringLiteral("ink %1 px wide of %2").arg(got.box.width()).arg(want.box.width());
    }
    if (!why.isEmpty()) out << labelName(l) + QStringLiteral(": ") + why.join(QStringLiteral(", "));
  }
  return out;
}

// The screen the parent asked for, in pixels: "1366x768".
QSize scaledScreen() {
  const QStringList parts = qEnvironmentVariable(kScaledScreenVar).split(QLatin1Char('x'));
  if (parts.size() != 2) return {};
  return QSize(parts[0].toInt(), parts[1].toInt());
}

struct ScaledShellAlone : ShellFixture {
  QRect area;

  void TearDown() override {
    if (ui) {
      stopMeshTasks(*ui);
      stopRelayTasks(*ui);
      stopSimTasks(*ui);
      stopAccountTasks(*ui);
    }
    ShellFixture::TearDown();
  }

  // The program's screens on that screen, as start-up builds, sizes and places them.
  void startOn(QSize logical, const char* role, const char* word, const char* tab) {
    area = QRect(QPoint(0, 0), logical);
    ui->screenAreaOverride = [this] { return area; };
    installAccount(*ui);
    installSim(*ui);
    installRelay(*ui);
    MeshOptions o;
    o.links.scan = [](int) { return quibo::sensormesh::GatewayScan{}; };
    o.links.scanBLE = [](std::chrono::nanoseconds) -> quibo::Result<std::vector<MeshPeer>> {
      return std::vector<MeshPeer>{};
    };
    o.dialogs.error = [](QWidget*, const std::string&) {};
    o.dialogs.info = [](QWidget*, const std::string&, const std::string&) {};
    installMeshHooks(*ui, std::move(o));
    ui->role = role;
    applyPreview(*ui, word);
    if (tab) ui->tabKey = tab;
    win->setCentralWidget(ui->windowContent());
    ui->render();
    ui->placeOnScreen(true);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
  }
};

// Run by ScaledShell.EveryShownTextIsDrawnOnSmallLaptopScreens only.
TEST_F(ScaledShellAlone, DISABLED_EveryShownTextIsDrawn) {
  const QSize px = scaledScreen();
  ASSERT_FALSE(px.isEmpty()) << kScaledScreenVar << " is not WIDTHxHEIGHT";
  const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
  ASSERT_GT(scale, 0);
  const QSize logical(static_cast<int>(px.width() / scale), static_cast<int>(px.height() / scale));
  struct Case {
    const char* role;
    const char* word;
    const char* tab;  // nullptr: a screen without tabs
  };
  std::vector<Case> cases = {{"client", "setup", nullptr}, {"client", "signedout", nullptr}};
  for (const char* role : {"proxy", "client"}) {
    for (const char* tab : {"relay", "mesh", "sim"}) cases.push_back({role, "relaying", tab});
  }
  for (const Case& c : cases) {
    const QString name = QStringLiteral("scaled%1x%2_%3_%4_%5")
                             .arg(px.width())
                             .arg(px.height())
                             .arg(QString::fromLatin1(c.role), QString::fromLatin1(c.word),
                                  QString::fromLatin1(c.tab ? c.tab : "screen"));
    SCOPED_TRACE(name.toStdString() + " at QT_SCALE_FACTOR " + std::to_string(scale));
    TearDown();
    SetUp();
    startOn(logical, c.role, c.word, c.tab);
    saveShot(name);
    int checked = 0;
    const QStringList problems = undrawnTexts(win.get(), &checked);
    EXPECT_GE(checked, 5) << "too few texts measured to tell";
    EXPECT_TRUE(problems.isEmpty()) << problems.size() << " of " << checked << " texts not drawn:\n"
                                    << problems.join(QLatin1Char('\n')).toStdString();
  }
}

TEST(ScaledShell, EveryShownTextIsDrawnOnSmallLaptopScreens) {
  for (const QSize screen : {QSize(1366, 768), QSize(1280, 720)}) {
    // The scale the program's start-up puts in the environment for that screen.
    const QString scale = QString::fromStdString(computeFitScale(screen.width(), screen.height()));
    SCOPED_TRACE(QStringLiteral("%1x%2, QT_SCALE_FACTOR %3").arg(screen.width()).arg(screen.height()).arg(scale).toStdString());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    env.insert(QString::fromLatin1(kScaledScreenVar), QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ScaledShellAlone.DISABLED_EveryShownTextIsDrawn"),
                 QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_color=no")});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(600000)) << "the shell's process did not end";
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
  }
}

}  // namespace
