/*
 * Checks the kit's icon drawings at two levels: the SVG text built for a name and colour, and the
 * widgets that paint it. The text goes through QSvgRenderer and substring checks, while the
 * widgets are rendered into an image whose painted pixels are counted. The last test reads the
 * glyph cache's size, which outlives a single widget, so it empties the cache before counting.
 */
#include <QImage>
#include <QSvgRenderer>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"

namespace {

using namespace quibo::gui;

// Counts pixels with any alpha at all, so faint antialiased edges count too. The image starts
// transparent and the render flags leave out the window background, which would otherwise count as
// ink.
int inkPixels(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0;
  return n;
}

TEST(Icons, EveryIconParsesAndDraws) {
  const char* names[] = {"relay", "beaker", "drone",   "monitor",   "chevron", "check", "user",
                         "rotateleft", "rotateright", "refresh", "buoy", "usb", "cloud",
                         "broadcast", "thermo", "droplet", "gauge", "warn", "wave"};
  // With the per-name check below, equal sizes make this list exactly the icon table: an icon
  // added there must be added here too.
  EXPECT_EQ(iconInner().size(), std::size(names));
  for (const char* name : names) {
    ASSERT_EQ(iconInner().count(name), 1u) << name;
    const QByteArray svg = glyphSvg(name, colT3.q());
    EXPECT_TRUE(QSvgRenderer(svg).isValid()) << name;
    // A fill on an inner shape would override the root element's fill="none".
    EXPECT_EQ(iconInner().at(name).find("fill="), std::string::npos) << name << " fills itself";
    std::unique_ptr<QWidget> w(glyph(name, colT3.q(), 24));
    EXPECT_EQ(w->size(), QSize(24, 24));
    EXPECT_GT(inkPixels(w.get()), 20) << name;
  }
}

TEST(Icons, DocumentCarriesTheStrokeStyle) {
  // The colour's alpha of 40 must not reach the stroke attribute, which stays the six-digit
  // #12abef.
  const QByteArray svg = glyphSvg("check", QColor(0x12, 0xab, 0xef, 40));
  for (const char* attr : {"xmlns=\"http://www.w3.org/2000/svg\"", "viewBox=\"0 0 24 24\"",
                           "fill=\"none\"", "stroke=\"#12abef\"", "stroke-width=\"2\"",
                           "stroke-linecap=\"round\"", "stroke-linejoin=\"round\""})
    EXPECT_TRUE(svg.contains(attr)) << attr;
}

TEST(Icons, ResourceNamesPerIconAndColour) {
  EXPECT_EQ(glyphResourceName("drone", colT3.q()), QStringLiteral("drone-#71717b.svg"));
  EXPECT_NE(glyphResourceName("check", colT1.q()), glyphResourceName("check", colOlive.q()));
  EXPECT_EQ(playTriResourceName(colOlive.q()), QStringLiteral("play-#b8b06a.svg"));
  EXPECT_TRUE(QSvgRenderer(playTriSvg(colOlive.q())).isValid());
  EXPECT_TRUE(playTriSvg(colOlive.q()).contains("points=\"2,1 9,5 2,9\""));
}

TEST(Icons, UnknownNameIsAnEmptyImageOfTheSize) {
  // An unknown name still gives a valid document, so the widget keeps its size and paints nothing.
  EXPECT_TRUE(QSvgRenderer(glyphSvg("nope", colT1.q())).isValid());
  std::unique_ptr<QWidget> w(glyph("nope", colT1.q(), 18));
  EXPECT_EQ(w->size(), QSize(18, 18));
  EXPECT_EQ(inkPixels(w.get()), 0);
}

TEST(Icons, PlayTriangleDraws) {
  std::unique_ptr<QWidget> w(playTri(colOlive.q(), 20));
  EXPECT_EQ(w->size(), QSize(20, 20));
  EXPECT_GT(inkPixels(w.get()), 20);
}

TEST(Icons, ImagesAreCachedPerNameColourAndSize) {
  clearGlyphCache();
  std::unique_ptr<QWidget> a(glyph("wave", colSage.q(), 31));
  inkPixels(a.get());
  const int after = glyphCacheSize();
  EXPECT_EQ(after, 1);
  std::unique_ptr<QWidget> b(glyph("wave", colSage.q(), 31));
  inkPixels(b.get());
  EXPECT_EQ(glyphCacheSize(), after);
  // From one entry, a new size makes two; the new colour below, back at size 31, makes three.
  std::unique_ptr<QWidget> c(glyph("wave", colSage.q(), 33));
  inkPixels(c.get());
  EXPECT_EQ(glyphCacheSize(), after + 1);
  std::unique_ptr<QWidget> d(glyph("wave", colGreen.q(), 31));
  inkPixels(d.get());
  EXPECT_EQ(glyphCacheSize(), after + 2);
}

}  // namespace
