#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/theme.h"

namespace theme_test {
namespace {

using namespace quibo::gui;

// quiboTheme installs an application stylesheet; the tests that install it put the previous
// one back so later tests see the application as they found it.
struct StyleSheetRestore {
  QApplication* app;
  QString saved = app->styleSheet();
  ~StyleSheetRestore() { app->setStyleSheet(saved); }
};

TEST(Palette, ColoursHaveTheirValues) {
  struct Case {
    const char* name;
    Rgba colour;
    QRgb want;  // 0xAARRGGBB
  };
  const Case cases[] = {
      {"colAppBg", colAppBg, 0xff131318},     {"colSurface", colSurface, 0xff1b1b21},
      {"colSurface2", colSurface2, 0xff22222a}, {"colInput", colInput, 0xff0e0e12},
      {"colLine", colLine, 0xff2a2a32},       {"colLine2", colLine2, 0xff383841},
      {"colConsole", colConsole, 0xff0c0c10}, {"colT1", colT1, 0xffededf0},
      {"colT2", colT2, 0xffa6a6ae},           {"colT3", colT3, 0xff71717b},
      {"colT4", colT4, 0xff4c4c56},           {"colOlive", colOlive, 0xffb8b06a},
      {"colSage", colSage, 0xff7aa692},       {"colGreen", colGreen, 0xff5a9a6c},
      {"colAmber", colAmber, 0xffcc9a44},     {"colDanger", colDanger, 0xffc76a6a},
      {"colDarkInk", colDarkInk, 0xff0d0d0e}, {"colTransparent", colTransparent, 0x00000000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.colour.q().rgba(), c.want) << c.name;
}

TEST(ThemeColor, NamesMapOntoThePaletteWhateverTheVariant) {
  struct Case {
    const char* name;
    QRgb want;
  };
  const Case cases[] = {
      {"background", 0xff131318},      {"button", 0xff22222a},
      {"disabledButton", 0xff1b1b21},  {"disabled", 0xff4c4c56},
      {"error", 0xffc76a6a},           {"focus", 0x55b8b06a},
      {"foreground", 0xffededf0},      {"foregroundOnPrimary", 0xff0d0d0e},
      {"hover", 0x10ffffff},           {"inputBackground", 0xff0e0e12},
      {"inputBorder", 0xff383841},     {"menuBackground", 0xff22222a},
      {"overlayBackground", 0xff22222a}, {"placeholder", 0xff71717b},
      {"primary", 0xffb8b06a},         {"scrollBar", 0x66000000},
      {"selection", 0x33b8b06a},       {"separator", 0xff2a2a32},
      {"shadow", 0x55000000},          {"success", 0xff5a9a6c},
      {"warning", 0xffcc9a44},
  };
  for (const Case& c : cases) {
    for (ThemeVariant v : {ThemeVariant::Dark, ThemeVariant::Light}) {
      const QColor got = themeColor(c.name, v);
      ASSERT_TRUE(got.isValid()) << c.name;
      EXPECT_EQ(got.rgba(), c.want) << c.name;
    }
  }
}

TEST(ThemeColor, OtherNamesComeFromTheFixedDarkTable) {
  const QColor dark = themeColor("headerBackground", ThemeVariant::Dark);
  const QColor light = themeColor("headerBackground", ThemeVariant::Light);
  ASSERT_TRUE(dark.isValid());
  EXPECT_EQ(light, dark);
  EXPECT_LT(dark.lightness(), 64) << "fallback colours are dark";
  EXPECT_FALSE(themeColor("noSuchColour").isValid());
}

TEST(ThemeSize, TableThenFallback) {
  struct Case {
    const char* name;
    float want;
  };
  const Case cases[] = {
      {"text", 13},        {"padding", 6},          {"innerPadding", 8}, {"iconInline", 16},
      {"separator", 1},    {"inputBorder", 1},      {"inputRadius", 7},  {"selectionRadius", 7},
      {"scrollBar", 10},   {"scrollBarSmall", 4},   {"headingText", 24}, {"noSuchSize", 0},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(themeSize(c.name), c.want) << c.name;
}

TEST(QuiboTheme, InstallsFusionPaletteAndStyleSheet) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  StyleSheetRestore restore{app};
  quiboTheme(*app);

  const QPalette p = QApplication::palette();
  EXPECT_EQ(p.color(QPalette::Window), colAppBg.q());
  EXPECT_EQ(p.color(QPalette::WindowText), colT1.q());
  EXPECT_EQ(p.color(QPalette::Base), colInput.q());
  EXPECT_EQ(p.color(QPalette::Button), colSurface2.q());
  EXPECT_EQ(p.color(QPalette::PlaceholderText), colT3.q());
  EXPECT_EQ(p.color(QPalette::Highlight).rgba(), 0x33b8b06au);
  EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Text), colT4.q());
  EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Button), colSurface.q());
  EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 13 * 72.0 / 96.0);
  EXPECT_EQ(app->styleSheet(), quiboStyleSheet());

  // The stylesheet reaches the toolkit's own widgets: an empty entry shows the input colour.
  QLineEdit edit;
  edit.resize(160, 32);
  const QImage shot = edit.grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2).rgb(), colInput.q().rgb());

  // With a stylesheet set, the application's style is Qt's stylesheet wrapper; without it the
  // style underneath shows, and that is Fusion.
  app->setStyleSheet(QString());
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
}

int distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// A themed drop-down keeps its whole border, the right edge beside the arrow included, and
// shows an arrow in its button: styling the border must not take the arrow with it.
TEST(QuiboTheme, ADropDownKeepsItsRightBorderAndItsArrow) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  StyleSheetRestore restore{app};
  quiboTheme(*app);
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    QComboBox box;
    box.addItems({QStringLiteral("Production"), QStringLiteral("Staging")});
    box.setEnabled(enabled);
    box.resize(220, 34);
    const QImage shot = box.grab().toImage();
    QDir().mkpath(QStringLiteral(QUIBO_ARTIFACT_DIR));
    shot.save(QStringLiteral(QUIBO_ARTIFACT_DIR "/dropdown_%1.png").arg(enabled ? "on" : "off"));
    const int mid = shot.height() / 2;
    // The border's straight runs, left and right, in the border colour.
    EXPECT_LT(distance(shot.pixelColor(0, mid), colLine2.q()), 24) << shot.pixelColor(0, mid).name().toStdString();
    EXPECT_LT(distance(shot.pixelColor(shot.width() - 1, mid), colLine2.q()), 24)
        << shot.pixelColor(shot.width() - 1, mid).name().toStdString();
    // The right end's border and rounded corners are the mirror of the left end's: the button
    // beside the arrow paints nothing over them.
    int worst = 0;
    QPoint at;
    for (int y = 0; y < shot.height(); ++y) {
      for (int k = 0; k < 4; ++k) {
        const int d = distance(shot.pixelColor(k, y), shot.pixelColor(shot.width() - 1 - k, y));
        if (d > worst) worst = d, at = QPoint(k, y);
      }
    }
    EXPECT_LT(worst, 80) << "the right edge differs from the left at " << at.x() << "," << at.y();
    // The arrow: strokes of its colour in the button's part, right of the text.
    const QColor arrow = enabled ? colT2.q() : colT4.q();
    int strokes = 0;
    for (int x = shot.width() - 26; x < shot.width() - 2; ++x) {
      for (int y = 3; y < shot.height() - 3; ++y) strokes += distance(shot.pixelColor(x, y), arrow) < 60;
    }
    EXPECT_GE(strokes, 6) << "no arrow in the drop-down's button";
  }
}

// The arrow files are the "chevron" glyph in the enabled and disabled text colours.
TEST(QuiboTheme, TheDropDownArrowIsTheChevronGlyph) {
  for (const bool enabled : {true, false}) {
    QFile f(dropDownArrowResource(enabled));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    EXPECT_EQ(f.readAll(), glyphSvg(QStringLiteral("chevron"), enabled ? colT2.q() : colT4.q()));
  }
}

}  // namespace
}  // namespace theme_test
