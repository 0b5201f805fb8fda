/*
 * Checks the kit's small widgets and text builders by what shows from outside: size hints, label
 * fonts and colours, logged hooks and the pixels of grabbed images. The builders return bare
 * pointers, which the tests put in a unique_ptr or hand to a parent or layout, so that one owner
 * deletes them. The tap fixture and the gallery show a window and wait for its exposure before
 * they send events or grab it. The gallery also installs the theme for its own duration and leaves
 * a picture in the artifact directory.
 */
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>

#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"

namespace widgets_test {
namespace {

using namespace quibo::gui;

// quiboTheme installs an application stylesheet; the tests that install it put the previous
// one back so later tests see the application as they found it.
struct StyleSheetRestore {
  QApplication* app;
  // Reads the sheet through app, which is set first because it is declared first. With the two
  // members swapped this would read an unset pointer.
  QString saved = app->styleSheet();
  // Runs on the early return of a failed ASSERT as well, so the sheet is put back then too.
  ~StyleSheetRestore() { app->setStyleSheet(saved); }
};

// findChildren searches the whole subtree and lists sibling labels in child order, which
// expectWrappedToWidth takes as the order of the lines.
QStringList labelTexts(const QWidget* w) {
  QStringList out;
  for (const QLabel* l : w->findChildren<QLabel*>()) out << l->text();
  return out;
}

// A shown tappable inside a larger window, with every hook logged.
struct TapFixture : ::testing::Test {
  // Owns tap once SetUp has made it a child; tap is a bare pointer that a test must not delete.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  tappable* tap = nullptr;
  QStringList log;

  void SetUp() override {
    window->resize(200, 100);
    auto* content = fixed(nullptr, 60, 30);
    tap = newTappable(content, [this] { log << "tap"; });
    // Changing the parent hides a widget. This therefore comes before window->show(), which shows
    // the child along with the window.
    tap->setParent(window.get());
    tap->setGeometry(20, 20, 60, 30);
    tap->onPointerOver = [this](bool over) { log << (over ? "over:true" : "over:false"); };
    tap->onPress = [this] { log << "press"; };
    tap->onRelease = [this] { log << "release"; };
    window->show();
    // A fatal failure in SetUp keeps the test body from running, so no events go to a window that
    // was not exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
};

TEST_F(TapFixture, ClickCallsPressReleaseAndTap) {
  QTest::mouseClick(tap, Qt::LeftButton, {}, QPoint(30, 15));
  EXPECT_EQ(log.count("tap"), 1);
  EXPECT_TRUE(log.contains("press"));
  // Compares positions and not the whole list, since pointer entries may be in the log as well.
  // Release must follow press directly.
  EXPECT_EQ(log.indexOf("press"), log.indexOf("release") - 1) << log.join(",").toStdString();
  EXPECT_LT(log.indexOf("release"), log.indexOf("tap"));
  EXPECT_EQ(tap->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(tap->minimumSizeHint(), QSize(60, 30));
}

TEST_F(TapFixture, DraggingOffReportsLeaveAndReleaseAtOnceAndNoTap) {
  QTest::mousePress(tap, Qt::LeftButton, {}, QPoint(30, 15));
  // Drops the press and whatever hover entries came before it, so the lists below hold just what
  // the drag adds.
  log.clear();
  // The point is in the coordinates of tap, which is 60 by 30, so (150, 60) lies outside it.
  QTest::mouseMove(tap, QPoint(150, 60));
  EXPECT_EQ(log, (QStringList{"over:false", "release"}));
  QTest::mouseRelease(tap, Qt::LeftButton, {}, QPoint(150, 60));
  // The list is unchanged: letting go outside adds neither a second "release" nor a "tap".
  EXPECT_EQ(log, (QStringList{"over:false", "release"}));
}

TEST_F(TapFixture, EnterAndLeaveCallPointerHooks) {
  // The positions are those in the widget, in the window and on the screen. tap sits at (20, 20),
  // so its (5, 5) is the window's (25, 25).
  QEnterEvent enter(QPointF(5, 5), QPointF(25, 25), QPointF(25, 25));
  QApplication::sendEvent(tap, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(tap, &leave);
  // Leaving reports "release" even though no button was pressed, so an onRelease hook has to bear
  // a call without a press before it.
  EXPECT_EQ(log, (QStringList{"over:true", "over:false", "release"}));
}

TEST(Tappable, UnsetHooksAreSkipped) {
  std::unique_ptr<tappable> t(newTappable(dot(colT1.q(), 8), nullptr));
  t->resize(8, 8);
  QTest::mouseClick(t.get(), Qt::LeftButton, {}, QPoint(4, 4));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(t.get(), &leave);
  EXPECT_EQ(t->minimumSizeHint(), QSize(8, 8));
}

TEST(TextBuilders, OutsideTextIsShownAsPlainText) {
  std::unique_ptr<QLabel> markup(txt("<b>x</b>", colT1.q(), false, 13));
  std::unique_ptr<QLabel> plain(txt("x", colT1.q(), false, 13));
  EXPECT_EQ(markup->textFormat(), Qt::PlainText);
  EXPECT_EQ(markup->text(), QStringLiteral("<b>x</b>"));
  // The tags are seven more characters than the bare "x". Read as markup they would add no width
  // of their own.
  EXPECT_GT(markup->sizeHint().width(), plain->sizeHint().width() + 20) << "tags drawn as text";
  std::unique_ptr<QLabel> mono(monoTxt("<i>", colT2.q(), 12));
  EXPECT_EQ(mono->textFormat(), Qt::PlainText);
  std::unique_ptr<QWidget> wrapped(wrappedText("<a href='x'>link</a>", colT2.q(), Qt::AlignLeft, 300));
  for (const QLabel* l : wrapped->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
}

TEST(TextBuilders, ColourSizeAndStyle) {
  std::unique_ptr<QLabel> bold(txt("Hi", colOlive.q(), true, 15));
  EXPECT_EQ(bold->palette().color(QPalette::WindowText), colOlive.q());
  EXPECT_TRUE(bold->font().bold());
  // The builders take pixels at 96 to the inch and fonts hold points at 72, so the factor is 0.75:
  // 15 pixels are 11.25 points.
  EXPECT_DOUBLE_EQ(bold->font().pointSizeF(), 15 * 0.75);

  std::unique_ptr<QLabel> cap(eyebrow("this machine is", colT3.q()));
  EXPECT_EQ(cap->text(), QStringLiteral("THIS MACHINE IS"));
  EXPECT_FALSE(cap->font().bold());
  EXPECT_DOUBLE_EQ(cap->font().pointSizeF(), 10.5 * 0.75);

  std::unique_ptr<QLabel> mono(monoTxt("x", colT1.q(), 12));
  const QFontMetrics fm(mono->font());
  EXPECT_EQ(fm.horizontalAdvance(QStringLiteral("iiii")), fm.horizontalAdvance(QStringLiteral("WWWW")));
}

// Every line fits the width in the label's own font, and no line could have taken the next
// line's first word (greedy).
void expectWrappedToWidth(const QWidget* w, const QString& text, double width) {
  const QStringList lines = labelTexts(w);
  // Long words are cut, so compare without the blanks.
  EXPECT_EQ(lines.join(QString()).remove(QLatin1Char(' ')), QString(text).remove(QLatin1Char(' ')))
      << "text lost or reordered";
  const QList<QLabel*> labels = w->findChildren<QLabel*>();
  for (int i = 0; i < labels.size(); ++i) {
    const QFontMetricsF fm(labels[i]->font());
    EXPECT_LE(fm.horizontalAdvance(lines[i]), width) << lines[i].toStdString() << " at " << width;
    // The last line has no successor, and a next line that is itself too wide is reported by the
    // check above in its own turn. Where a long word was cut, the "first word" is its next piece,
    // and the rule holds for that too.
    if (i + 1 < labels.size() && fm.horizontalAdvance(lines[i + 1]) <= width) {
      const QString next = lines[i + 1].section(QLatin1Char(' '), 0, 0);
      EXPECT_GT(fm.horizontalAdvance(lines[i] + QLatin1Char(' ') + next), width)
          << lines[i].toStdString() << " could also hold " << next.toStdString();
    }
  }
}

TEST(TextBuilders, WrappedTextWrapsByTheMeasuredWidthOfItsFont) {
  // Proportional text: narrow and wide letters take the same bytes but not the same room.
  const QString texts[] = {QStringLiteral("On the same network as the drone"),
                           QStringLiteral("On a separate network from the drone"),
                           QStringLiteral("WWWW MMMM WWWW MMMM"), QStringLiteral("iiii llll iiii llll"),
                           QStringLiteral("Supercalifragilisticexpialidocious word")};
  // At 30 pixels the 34-letter word cannot stay whole, so the cutting of long words is run as well
  // as the breaking at blanks.
  for (double width : {140.0, 90.0, 30.0}) {
    for (const QString& text : texts) {
      std::unique_ptr<QWidget> w(wrappedText(text, colT2.q(), Qt::AlignLeft, width));
      expectWrappedToWidth(w.get(), text, width);
      // The minimum is the full wrap width and not that of the longest line, so the result does
      // not depend on where the text happened to break.
      EXPECT_EQ(w->minimumSizeHint().width(), static_cast<int>(width));
      for (const QLabel* l : w->findChildren<QLabel*>())
        EXPECT_DOUBLE_EQ(l->font().pointSizeF(), 11.5 * 0.75);
      std::unique_ptr<QWidget> title(wrappedTitle(text, colT1.q(), width));
      for (const QLabel* l : title->findChildren<QLabel*>()) EXPECT_TRUE(l->font().bold());
    }
  }
}

TEST(Shapes, SizeRules) {
  struct Case {
    const char* what;
    QWidget* w;
    QSize minimum;
  };
  QWidget* label = new QLabel(QStringLiteral("x"));
  QWidget* fixedCell = fixed(label, 30, 20);
  // A zero leaves that side to the layout: bars fix their thickness alone. The ring adds 5 pixels
  // on each side of its dot, so 8 becomes 18.
  const Case cases[] = {
      {"dot", dot(colGreen.q(), 8), {8, 8}},
      {"dotWithRing", dotWithRing(colGreen.q(), 8), {18, 18}},
      {"quiboMark", quiboMark(40), {40, 40}},
      {"hbar", hbar(colLine.q(), 3), {0, 3}},
      {"hairline", hairline(), {0, 1}},
      {"vbar", vbar(colOlive.q(), 4), {4, 0}},
      {"fixed", fixedCell, {30, 20}},
      {"fixW", fixW(new QLabel(QStringLiteral("y")), 120), {120, 0}},
      {"glyph", glyph("check", colT1.q(), 16), {16, 16}},
  };
  for (const Case& c : cases) {
    // The table builds its widgets up front as bare pointers; each turn takes one over and deletes
    // it at the end.
    std::unique_ptr<QWidget> w(c.w);
    // A shape may state its minimum through the hint or through minimumSize. An unset hint is -1
    // and an unset minimum 0, so the larger value per side is the one that counts.
    const QSize m = w->minimumSizeHint().expandedTo(w->minimumSize());
    EXPECT_EQ(m.width(), c.minimum.width()) << c.what;
    // The height under fixW comes from the label's font, so it is not compared.
    if (std::string(c.what) != "fixW") {
      EXPECT_EQ(m.height(), c.minimum.height()) << c.what;
    }
    if (w.get() == fixedCell) {
      // Nothing here shows or resizes the cell, so its content must have got its place without
      // either.
      EXPECT_EQ(label->geometry(), QRect(0, 0, 30, 20));
    }
  }
}

TEST(Shapes, DiscsAndMarkPaintTheirColours) {
  std::unique_ptr<QWidget> ring(dotWithRing(colDanger.q(), 10));
  // A dot of 10 with 5 pixels of ring on each side is 20 wide, so (10, 10) is the middle of the
  // disc, away from its smoothed edge.
  ring->resize(20, 20);
  const QImage r = ring->grab().toImage();
  EXPECT_EQ(r.pixelColor(10, 10).rgb(), colDanger.q().rgb());

  std::unique_ptr<QWidget> mark(quiboMark(50));
  mark->resize(50, 50);
  // The three samples go up the middle column: the centre itself, 24 pixels from it on the ring,
  // and 13 pixels from it in the gap.
  const QImage m = mark->grab().toImage();
  EXPECT_EQ(m.pixelColor(25, 25).rgb(), colOlive.q().rgb()) << "centre disc";
  EXPECT_EQ(m.pixelColor(25, 1).rgb(), colOlive.q().rgb()) << "ring";
  EXPECT_NE(m.pixelColor(25, 12).rgb(), colOlive.q().rgb()) << "gap between ring and disc";

  std::unique_ptr<QWidget> card(roundedRect(colSurface.q(), colLine.q(), 10, 1));
  card->resize(80, 40);
  EXPECT_EQ(card->grab().toImage().pixelColor(40, 20).rgb(), colSurface.q().rgb());
}

TEST(IconRow, LaysOutAtGap) {
  std::unique_ptr<QWidget> row(iconRow(5, {dot(colT1.q(), 10), dot(colT1.q(), 20)}));
  // 10 + 5 + 20 = 35: the gap stands between the dots and not around them, and the taller dot sets
  // the height.
  EXPECT_EQ(row->minimumSizeHint(), QSize(35, 20));
}

TEST(OpenDocs, OnlyWebUrlsAreOpened) {
  struct Case {
    const char* text;
    bool opens;
  };
  const Case cases[] = {
      {"https://docs.example.com/drone-link#mavlink", true},
      {"http://127.0.0.1:8080/x", true},
      {"not a url", false},
      {"", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
  };
  for (const Case& c : cases) {
    QUrl seen;
    // The lambda takes the place of the real opener, so no browser starts. For a refused text seen
    // must stay the default QUrl, which is invalid.
    const bool asked = openDocs(c.text, [&seen](const QUrl& u) {
      seen = u;
      return true;
    });
    EXPECT_EQ(asked, c.opens) << c.text;
    EXPECT_EQ(seen.isValid(), c.opens) << c.text;
    if (c.opens) {
      EXPECT_EQ(seen.toString(), QString::fromUtf8(c.text));
    }
  }
}

TEST(Gallery, Screenshot) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  // Declared before root and so destroyed after it: the old sheet comes back when the gallery's
  // widgets are gone.
  StyleSheetRestore restore{app};
  quiboTheme(*app);

  QWidget root;
  root.setAutoFillBackground(true);
  auto* col = new QVBoxLayout(&root);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(10);
  col->addWidget(eyebrow("This machine is", colT3.q()));
  col->addWidget(txt("Quibo Relay", colT1.q(), true, 18));
  col->addWidget(txt("<b>plain text from outside</b>", colT2.q(), false, 13));
  col->addWidget(monoTxt("12:00:01 [relay] INFO  session up", colT2.q(), 12));
  col->addWidget(wrappedLeft2("A longer description that wraps by itself at the width it is given, "
                              "counting bytes.",
                              colT3.q(), 240));
  col->addWidget(hairline());
  col->addWidget(iconRow(10, {quiboMark(28), dotWithRing(colGreen.q(), 8), dotWithRing(colAmber.q(), 8),
                              dot(colDanger.q(), 8), playTri(colOlive.q(), 16)}));
  for (const QColor& c : {colT1.q(), colOlive.q()}) {
    auto* icons = new QWidget;
    auto* row = new QHBoxLayout(icons);
    row->setContentsMargins(0, 0, 0, 0);
    // Walks the whole icon table, so a glyph added there shows in the gallery without a change
    // here.
    for (const auto& [name, inner] : iconInner()) row->addWidget(glyph(QString::fromStdString(name), c, 20));
    row->addStretch();
    col->addWidget(icons);
  }
  // A card: a rounded rectangle behind its content in one grid cell.
  auto* card = new QWidget;
  auto* stack = new QGridLayout(card);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(roundedRect(colSurface.q(), colLine.q(), 10, 1), 0, 0);
  auto* body = new QWidget;
  auto* bodyCol = new QVBoxLayout(body);
  bodyCol->setContentsMargins(12, 10, 12, 10);
  bodyCol->addWidget(wrappedTitle("Relay status", colT1.q(), 200));
  bodyCol->addWidget(newTappable(txt("Learn how \u2192", colOlive.q(), false, 12), [] {}));
  // Shares cell (0, 0) with the rectangle. Later children are stacked on top, so adding the body
  // first would hide it behind the card.
  stack->addWidget(body, 0, 0);
  col->addWidget(card);
  auto* bars = new QWidget;
  auto* barRow = new QHBoxLayout(bars);
  barRow->setContentsMargins(0, 0, 0, 0);
  barRow->addWidget(vbar(colOlive.q(), 3));
  barRow->addWidget(txt("accent bar", colT2.q(), false, 12));
  barRow->addStretch();
  // A vbar asks for no height of its own; the row's 20 pixels give it its length.
  bars->setFixedHeight(20);
  col->addWidget(bars);
  col->addStretch();
  root.resize(520, 420);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));

  const QImage shot = root.grab().toImage();
  // Compared with root and not with 520 by 420, because the layout's minimum may make the window
  // larger. The grab is in device pixels, so this expects a pixel ratio of 1.
  EXPECT_EQ(shot.size(), root.size());
  // (4, 4) lies in the 16-pixel margin, where nothing covers the window's background.
  EXPECT_EQ(shot.pixelColor(4, 4).rgb(), colAppBg.q().rgb());
  // Saving an image does not create directories, so the path has to exist first.
  QDir().mkpath(QStringLiteral(QUIBO_ARTIFACT_DIR));
  EXPECT_TRUE(shot.save(QStringLiteral(QUIBO_ARTIFACT_DIR "/widgets_gallery.png")));
}

// The fixed-pitch face is asked for by the platform's own family names ("monospace" is a
// Linux desktop alias that Windows does not have) and resolves to a fixed-pitch face.
TEST(Fonts, TheMonoFaceIsTheListsAndResolvesToAFixedPitchFamily) {
  const QFont f = monoFont(11);
  EXPECT_EQ(f.families(), monoFontFamilies());
  EXPECT_TRUE(f.fixedPitch());
  // The font's own families and pitch flag are just what was asked for. QFontInfo tells what was
  // found, and the equal widths of "iiii" and "MMMM" confirm it.
  const QFontInfo info(f);
  EXPECT_TRUE(info.fixedPitch()) << "resolved to " << info.family().toStdString();
  const QFontMetricsF fm(f);
  EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QStringLiteral("iiii")), fm.horizontalAdvance(QStringLiteral("MMMM")))
      << "resolved to " << info.family().toStdString();
}

}  // namespace
}  // namespace widgets_test
