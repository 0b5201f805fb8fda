/*
 * Paints the path from sensors over the gateway to the cloud as one widget, with a caption below.
 * refreshMeshLink reads the current state through meshLinkRowNow and passes it to setView, which
 * repaints only on a change. Painting uses the stored row and caption alone. The panel is built
 * once, kept in ui.meshLinkHost and moved into each new column.
 */
#include "quibo-gui/mesh/link_diagram.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <cmath>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/colours.h"
#include "quibo-gui/mesh/glyph_paint.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/buttons.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

namespace {

constexpr double kBoxWidth = 58;
constexpr double kSquare = 34;
constexpr double kVGap = 6;  // the standard vertical box's gap
constexpr double kSpacer = 8;

struct boxLook {
  Rgba icon, label, fill, stroke;
};

// An unknown class gets the neutral look of the last line.
boxLook lookOf(const std::string& cls) {
  if (cls == "off") return {colT4, colT4, colSurface2, colLine2};
  if (cls == "here") return {colOlive, colT1, Rgba{36, 34, 24}, colOlive};
  if (cls == "active") return {colGreen, colT2, Rgba{24, 36, 28}, colGreen};
  return {colT3, colT3, colSurface2, colLine2};
}

// A broken line is drawn in the danger colour at about half strength, and a class other than "ok"
// and "down" as a plain line.
Rgba segColour(const std::string& cls) {
  if (cls == "ok") return colGreen;
  if (cls == "down") return colDanger.withAlpha(128);
  return colLine2;
}

// Members are initialised in the order declared, so the fonts must stay above the heights measured
// from them. Each top builds on the one before, so a changed gap moves everything below it and the
// widget's height too.
struct diagramMetrics {
  QFont eyebrow = textFont(false, 10.5);
  QFont label = textFont(false, 9.5);
  QFont sub = textFont(false, 8);
  QFont caption = textFont(false, 11.5);
  double eyebrowH = QFontMetricsF(eyebrow).height();
  double labelH = QFontMetricsF(label).height();
  double subH = QFontMetricsF(sub).height();
  double captionH = QFontMetricsF(caption).height();
  double pathH() const { return kSquare + 6 + labelH + 1 + subH; }
  // The eyebrow's height plus 6 + 8 + 6 = 20.
  double pathTop() const { return eyebrowH + kVGap + kSpacer + kVGap; }
  double captionTop() const { return pathTop() + pathH() + kVGap; }
  double height() const { return captionTop() + std::max(7.0, captionH); }
};

// Built on first use rather than at program start, since fonts need the running application. The
// measurements then stay for the life of the process.
const diagramMetrics& dm() {
  static const diagramMetrics mm;
  return mm;
}

void paintBox(QPainter& p, double x, double y, const char* icon, const char* label,
              const char* sub, const std::string& cls) {
  const diagramMetrics& mm = dm();
  const boxLook look = lookOf(cls);
  // The square sits in the middle of the box, (58 - 34) / 2 = 12 from either side.
  const QRectF square(x + (kBoxWidth - kSquare) / 2, y, kSquare, kSquare);
  p.setPen(QPen(look.stroke.q(), 1));
  p.setBrush(look.fill.q());
  p.drawRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  paintMeshGlyph(p, square, QString::fromLatin1(icon), look.icon.q(), 18);
  // The text may reach 10 past the box on both sides, 78 in all, so a label wider than the box is
  // not cut at its edges.
  const QRectF labelR(x - 10, y + kSquare + 6, kBoxWidth + 20, mm.labelH);
  p.setFont(mm.label);
  p.setPen(look.label.q());
  p.drawText(labelR, Qt::AlignHCenter | Qt::AlignTop, QString::fromLatin1(label).toUpper());
  p.setFont(mm.sub);
  p.setPen(colT4.q());
  p.drawText(QRectF(labelR.x(), labelR.bottom() + 1, labelR.width(), mm.subH),
             Qt::AlignHCenter | Qt::AlignTop, QString::fromLatin1(sub).toUpper());
}

}  // namespace

meshLinkDiagram::meshLinkDiagram() {
  setObjectName(QStringLiteral("meshLinkDiagram"));
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void meshLinkDiagram::setView(const meshLinkRow& row, const meshLinkCaption& caption) {
  // Equal content returns early, so frequent refreshes cost no repaint.
  if (row == row_ && caption == caption_) return;
  row_ = row;
  caption_ = caption;
  // The caption is painted, not a label, so assistive tools learn it only from this name.
  setAccessibleName(QString::fromStdString(caption_.text));
  update();
}

QSize meshLinkDiagram::minimumSizeHint() const {
  // Three boxes and 8 for each connecting line: 3 * 58 + 16 = 190.
  return QSize(static_cast<int>(3 * kBoxWidth + 2 * 8), static_cast<int>(std::ceil(dm().height())));
}

QSize meshLinkDiagram::sizeHint() const { return minimumSizeHint(); }

void meshLinkDiagram::paintEvent(QPaintEvent*) {
  const diagramMetrics& mm = dm();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();

  p.setFont(mm.eyebrow);
  p.setPen(colT3.q());
  p.drawText(QRectF(0, 0, w, mm.eyebrowH), Qt::AlignLeft | Qt::AlignTop,
             QStringLiteral("MESH LINK"));

  // Path row: three boxes at their width, the two lines sharing the rest.
  const double y = mm.pathTop();
  // At a width of 240 each line gets (240 - 174) / 2 = 33, which puts the boxes at 0, 91 and 182,
  // the last ending at 240. Below 174 the lines vanish instead of turning negative.
  const double seg = std::max(0.0, (w - 3 * kBoxWidth) / 2);
  paintBox(p, 0, y, "buoy", "Sensors", "LoRa", row_.sensors);
  paintBox(p, kBoxWidth + seg, y, "usb", "Gateway", row_.via.c_str(), row_.gateway);
  paintBox(p, 2 * (kBoxWidth + seg), y, "cloud", "Cloud", "Sync", row_.cloud);
  p.setPen(Qt::NoPen);
  p.setBrush(segColour(row_.first).q());
  // The line is 2 thick at 16 below the top, the middle of the 34 high square. It ends at the
  // box's edge, which leaves a gap of 12 to the square.
  p.drawRect(QRectF(kBoxWidth, y + 16, seg, 2));
  p.setBrush(segColour(row_.second).q());
  p.drawRect(QRectF(2 * kBoxWidth + seg, y + 16, seg, 2));

  // Caption: a dot and the text in one colour.
  const QColor c = meshColourOf(caption_.colour).q();
  const double cy = mm.captionTop();
  // At least as high as the dot, as in height(), so both agree on where the widget ends.
  const double rowH = std::max(7.0, mm.captionH);
  p.setBrush(c);
  p.drawEllipse(QRectF(0, cy + (rowH - 7) / 2, 7, 7));
  p.setFont(mm.caption);
  p.setPen(c);
  // The text starts at 14, after the dot and a gap of 7, and is shortened with an ellipsis to the
  // width left over.
  const QString text = QFontMetricsF(mm.caption)
                           .elidedText(QString::fromStdString(caption_.text), Qt::ElideRight,
                                       std::max(0.0, w - 14));
  p.drawText(QRectF(14, cy, std::max(0.0, w - 14), rowH), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// Tolerates a missing hook, mesh state or model: the state is then "idle" or the count of heard
// sensors 0. caption may be null when only the row is wanted.
meshLinkRow meshLinkRowNow(Ui& ui, meshLinkCaption* caption) {
  const std::string state = ui.hooks.meshConnState ? ui.hooks.meshConnState(ui).state : "idle";
  int heard = 0;
  if (ui.mesh) {
    if (sensormesh::Model* model = ui.mesh->model.load()) {
      heard = meshHeardSensors(model->Snapshot(), ui.mesh->clock().WallNanos());
    }
  }
  const bool cloud = ui.meshCloudUp.load();
  // The box shows the transport the user chose; the caption of a search says where it looks
  // (a Bluetooth scan started from a failed USB scan looks over Bluetooth).
  const bool bluetooth = ui.mesh && ui.mesh->bleSelected.load();
  const bool scanningBLE = ui.mesh && ui.mesh->bleScanning.load();
  if (caption) *caption = meshPathCaption(state, heard, cloud, bluetooth || scanningBLE);
  meshLinkRow row = meshLinkClasses(state, heard, cloud);
  row.via = bluetooth ? "Bluetooth" : "USB";
  return row;
}

QWidget* meshLinkPanel(Ui& ui) {
  if (!ui.meshLinkHost) {
    QWidget* card = cardBody(new meshLinkDiagram);
    card->setObjectName(QStringLiteral("meshLinkCard"));
    ui.meshLinkHost = newHost("meshLinkHost", card);
  }
  // Also run for a host that exists already, so a diagram put into a new column shows the current
  // state and not that of its last refresh.
  refreshMeshLink(ui);
  return keptAlone(ui, ui.meshLinkHost);
}

void refreshMeshLink(Ui& ui) {
  // The diagram is looked up inside the host; before the panel is first built there is none and
  // the refresh does nothing.
  auto* d = ui.meshLinkHost ? ui.meshLinkHost->findChild<meshLinkDiagram*>() : nullptr;
  if (!d) return;
  meshLinkCaption caption;
  const meshLinkRow row = meshLinkRowNow(ui, &caption);
  d->setView(row, caption);
}

}  // namespace quibo::gui
