/*
 * Gives the application its dark look and answers lookups of colours and sizes by role name.
 * quiboTheme() installs the style, palette, font and style sheet on an existing application. The
 * palette and sheet both draw on the shared colour constants, and the sheet takes several of its
 * lengths from the size table. Some colours are written out in the lookup table, the palette and
 * the sheet alike, so changing a role in one place does not change the others.
 */
#include "quibo-gui/kit/theme.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/palette.h"

namespace quibo::gui {
namespace {

// The names view string literals, which live as long as the program, so the tables can be
// constants.
struct NamedColour {
  std::string_view name;
  Rgba colour;
};

constexpr Rgba kWhite{0xff, 0xff, 0xff};
constexpr Rgba kBlack{0x00, 0x00, 0x00};

// Alphas are out of 255: 85 is a third, 51 a fifth, 102 two fifths and 16 about 6%.
constexpr NamedColour kColours[] = {
    {"background", colAppBg},
    {"button", colSurface2},
    {"disabledButton", colSurface},
    {"disabled", colT4},
    {"error", colDanger},
    {"focus", colOlive.withAlpha(85)},
    {"foreground", colT1},
    {"foregroundOnPrimary", colDarkInk},
    {"hover", kWhite.withAlpha(16)},
    {"inputBackground", colInput},
    {"inputBorder", colLine2},
    {"menuBackground", colSurface2},
    {"overlayBackground", colSurface2},
    {"placeholder", colT3},
    {"primary", colOlive},
    {"scrollBar", kBlack.withAlpha(102)},
    {"selection", colOlive.withAlpha(51)},
    {"separator", colLine},
    {"shadow", kBlack.withAlpha(85)},
    {"success", colGreen},
    {"warning", colAmber},
};

// The remaining role names answer from this fixed dark table, never from the system's look.
constexpr NamedColour kFallbackColours[] = {
    {"headerBackground", Rgba{0x1e, 0x1e, 0x24}},
    {"hyperlink", colOlive},
    {"pressed", kWhite.withAlpha(102)},
    {"scrollBarBackground", kBlack.withAlpha(0)},
    {"foregroundOnError", colDarkInk},
    {"foregroundOnSuccess", colDarkInk},
    {"foregroundOnWarning", colDarkInk},
};

struct NamedSize {
  std::string_view name;
  float size;
};

// "text" sets the application font, and "inputRadius", "padding", "innerPadding" and "scrollBar"
// feed the style sheet. The sheet writes its 1px borders and 16px arrow as literals, so
// "inputBorder" and "iconInline" do not change those.
constexpr NamedSize kSizes[] = {
    {"text", 13},         {"padding", 6},         {"innerPadding", 8},    {"iconInline", 16},
    {"separator", 1},     {"inputBorder", 1},     {"inputRadius", 7},     {"selectionRadius", 7},
    {"scrollBar", 10},    {"scrollBarSmall", 4},
};

constexpr NamedSize kFallbackSizes[] = {
    {"captionText", 11}, {"headingText", 24}, {"subHeadingText", 18},
    {"lineSpacing", 4},  {"windowTitleText", 20}, {"windowButtonIcon", 14},
};

// Linear search by exact, case-sensitive name, for either entry type. The pointer refers into the
// constant table and stays valid.
template <typename T, std::size_t N>
const T* find(const T (&table)[N], std::string_view name) {
  for (const T& e : table)
    if (e.name == name) return &e;
  return nullptr;
}

// Used both as the combo box's right padding and as its button's width, so that the text ends
// where the button begins.
constexpr int kDropDownWidth = 24;

// Alpha is written from 0 to 255 like the other channels: colOlive at alpha 51 becomes "rgba(184,
// 176, 106, 51)".
QString css(Rgba c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a);
}

}  // namespace

// The variant has no effect. An unknown name gives an invalid QColor, which a caller can detect
// with isValid(); a name in both tables would answer from the first.
QColor themeColor(std::string_view name, ThemeVariant /*variant*/) {
  if (const auto* e = find(kColours, name)) return e->colour.q();
  if (const auto* e = find(kFallbackColours, name)) return e->colour.q();
  return QColor();
}

float themeSize(std::string_view name) {
  if (const auto* e = find(kSizes, name)) return e->size;
  if (const auto* e = find(kFallbackSizes, name)) return e->size;
  // An unknown name cannot be told apart from a size of zero.
  return 0;
}

QPalette quiboPalette() {
  QPalette p;
  // Setting a role without a group writes it for the active, inactive and disabled groups at once.
  auto all = [&p](QPalette::ColorRole role, Rgba c) { p.setColor(role, c.q()); };
  all(QPalette::Window, colAppBg);
  all(QPalette::WindowText, colT1);
  all(QPalette::Base, colInput);
  all(QPalette::AlternateBase, colSurface);
  all(QPalette::Text, colT1);
  all(QPalette::Button, colSurface2);
  all(QPalette::ButtonText, colT1);
  all(QPalette::BrightText, colDanger);
  all(QPalette::PlaceholderText, colT3);
  all(QPalette::Highlight, colOlive.withAlpha(51));
  all(QPalette::HighlightedText, colT1);
  all(QPalette::ToolTipBase, colSurface2);
  all(QPalette::ToolTipText, colT1);
  all(QPalette::Link, colOlive);
  all(QPalette::LinkVisited, colOlive);
  all(QPalette::Light, colLine2);
  all(QPalette::Midlight, colLine2);
  all(QPalette::Mid, colLine);
  all(QPalette::Dark, colInput);
  all(QPalette::Shadow, kBlack.withAlpha(85));
  // These must follow the calls above, which would otherwise overwrite the disabled group with the
  // normal colours.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, colT4.q());
  p.setColor(QPalette::Disabled, QPalette::Button, colSurface.q());
  return p;
}

QString dropDownArrowResource(bool enabled) {
  return enabled ? QStringLiteral(":/dropdown-arrow.svg") : QStringLiteral(":/dropdown-arrow-off.svg");
}

QString quiboStyleSheet() {
  // Whole sizes print without a decimal point, so 7 gives "7" and the sheet reads "7px".
  const QString radius = QString::number(themeSize("inputRadius"));
  const QString pad = QString::number(themeSize("padding"));
  const QString inner = QString::number(themeSize("innerPadding"));
  const QString bar = QString::number(themeSize("scrollBar"));
  QString s;
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox {"
           " background: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
           " padding: %5px %6px; selection-background-color: %7; }\n")
           .arg(css(colInput), css(colT1), css(colLine2), radius, pad, inner,
                css(colOlive.withAlpha(51)));
  // The border keeps its 1px width and changes only in colour, so focusing a field does not shift
  // its text. The invalid-entry rule further down is equally specific and wins for a focused
  // QLineEdit by coming later.
  s += QStringLiteral(
           "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, "
           "QComboBox:focus { border: 1px solid %1; }\n")
           .arg(css(colOlive.withAlpha(85)));
  s += QStringLiteral("QLineEdit:disabled, QComboBox:disabled { color: %1; }\n").arg(css(colT4));
  // Styling the box's border takes the style's own arrow away with it: the drop-down button
  // sits inside the border, and its arrow is the chevron glyph (the files hold glyphSvg's
  // document for "chevron" in colT2 and colT4).
  s += QStringLiteral(
           "QComboBox { padding-right: %1px; }\n"
           "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
           " width: %1px; border: none; background: transparent; }\n"
           "QComboBox::down-arrow { image: url(%2); width: 16px; height: 16px; }\n"
           "QComboBox::down-arrow:disabled { image: url(%3); }\n")
           .arg(QString::number(kDropDownWidth), dropDownArrowResource(true), dropDownArrowResource(false));
  // An entry whose text is not valid, focused or not.
  s += QStringLiteral("QLineEdit[invalid=\"true\"] { border: 1px solid %1; }\n").arg(css(colDanger));
  // The list that drops down is a view of its own and needs its own rule; its current row gets the
  // faint white tint instead of the olive text selection.
  s += QStringLiteral(
           "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
           " selection-background-color: %4; }\n")
           .arg(css(colSurface2), css(colT1), css(colLine), css(kWhite.withAlpha(16)));
  // The disabled rule stands after the hover rule, so it would win if both states applied.
  s += QStringLiteral(
           "QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
           " padding: %4px %5px; }\n"
           "QPushButton:hover { background: %6; }\n"
           "QPushButton:disabled { background: %7; color: %8; }\n")
           .arg(css(colSurface2), css(colT1), radius, pad, inner, css(Rgba{0x2c, 0x2c, 0x34}),
                css(colSurface), css(colT4));
  // The corner radius is half the bar's thickness, 10 / 2 = 5, which rounds the handle's ends
  // fully. The 20px minimum keeps the handle large enough to grab in long content, and the
  // zero-sized line controls remove the arrow buttons.
  s += QStringLiteral(
           "QScrollBar:vertical { background: transparent; width: %1px; margin: 0; }\n"
           "QScrollBar:horizontal { background: transparent; height: %1px; margin: 0; }\n"
           "QScrollBar::handle { background: %2; border-radius: %3px; min-height: 20px;"
           " min-width: 20px; }\n"
           "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
           "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
           .arg(bar, css(kBlack.withAlpha(102)), QString::number(themeSize("scrollBar") / 2));
  // Menus and tooltips share the first three colours; the separator is a 1px strip filled with the
  // border colour.
  s += QStringLiteral(
           "QMenu { background: %1; color: %2; border: 1px solid %3; padding: %4px; }\n"
           "QMenu::item { padding: %4px %5px; border-radius: %6px; }\n"
           "QMenu::item:selected { background: %7; }\n"
           "QMenu::separator { height: 1px; background: %3; }\n"
           "QToolTip { background: %1; color: %2; border: 1px solid %3; }\n")
           .arg(css(colSurface2), css(colT1), css(colLine), pad, inner, radius,
                css(kWhite.withAlpha(16)));
  return s;
}

// Converts units of 1/96 inch to points of 1/72 inch: 13 units are 9.75 points.
void setUnitSize(QFont& font, double units) { font.setPointSizeF(units * 72.0 / 96.0); }

void quiboTheme(QApplication& app) {
  // If the factory cannot supply Fusion, the current style stays. The application takes ownership
  // of the new one.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QApplication::setPalette(quiboPalette());
  QFont f = QApplication::font();
  // An empty list keeps the toolkit's default face, and only the size changes.
  if (const QStringList faces = uiFontFamilies(); !faces.isEmpty()) f.setFamilies(faces);
  setUnitSize(f, themeSize("text"));
  QApplication::setFont(f);
  // Applied last, so the sheet's rules sit on top of the style, palette and font set above.
  app.setStyleSheet(quiboStyleSheet());
}

}  // namespace quibo::gui
