// The SD-card import card's widgets: the drop zone, the preview and the upload section.
#include <QComboBox>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <functional>

#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/sd_panel.h"
#include "quibo-gui/shell/buttons.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// The card's width inside its padding.
constexpr double kContentWidth = kLeftPanelInner - 30;
// Also used as the grid's spacing in previewBody. The two must agree, because kCellWidth subtracts
// two such gaps before dividing by three.
constexpr int kCellGap = 12;
// A cell of the three-column grid.
constexpr double kCellWidth = (kContentWidth - 2 * kCellGap) / 3;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Hands back the same label, so that it can be named in the middle of an expression.
QLabel* named(QLabel* l, const char* name) {
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

// text wrapped to width in lines made by line (plain-text labels of one face), in one column
// named name.
QWidget* wrappedBlock(const QString& text, const std::function<QLabel*()>& line, double width,
                      const char* name) {
  // Made before the text is wrapped because its font supplies the metrics. It then serves as the
  // first line instead of being thrown away.
  QLabel* first = line();
  const QStringList lines = wrapToWidth(text, QFontMetricsF(first->font()), width);
  auto* col = new tightVBox(2);
  auto* w = new QWidget;
  w->setLayout(col);
  for (int i = 0; i < lines.size(); ++i) {
    QLabel* l = i == 0 ? first : line();
    l->setText(lines[i]);
    col->addWidget(l);
  }
  // With no lines the label never entered the layout, so no parent owns it and it would leak.
  if (lines.isEmpty()) delete first;
  w->setObjectName(QString::fromLatin1(name));
  // The whole text, for readers and tests.
  w->setProperty("text", text);
  return w;
}

QWidget* wrapped11(const QString& s, const QColor& colour, double width, const char* name) {
  return wrappedBlock(s, [colour] { return txt(QString(), colour, false, 11); }, width, name);
}

// A label over a value; a value wider than width wraps.
QWidget* sdCell(const QString& label, const QString& value, const char* name,
                double width = kContentWidth) {
  QWidget* v = wrappedBlock(value, [] { return monoTxt(QString(), colT1.q(), 13); }, width, name);
  return columnOf(3, {txt(label, colT3.q(), false, 11), v});
}

}  // namespace

// Builds a new widget tree from the panel's current fields. The widgets hold copies of the state,
// so a changed field shows up after the next render and not before.
void sdImportPanel::render() {
  box->setContent(cardWrap(content()));
  // The new content may differ in height, so the surrounding layout is told to ask for the size
  // again.
  box->updateGeometry();
}

QWidget* sdImportPanel::cardWrap(QWidget* inner) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(inner, 13, 13, 15, 15)});
}

// Whether a preview is present decides the body, so this is also what guards the dereference in
// previewBody.
QWidget* sdImportPanel::content() {
  QWidget* header = rowOf(8, {txt(QStringLiteral("SD capture import"), colT1.q(), true, 13),
                              txt(QStringLiteral("SD tier \u00b7 full-fidelity"), colT3.q(), false, 11)});
  return columnOf(12, {header, preview ? previewBody() : dropZone()});
}

QWidget* sdImportPanel::dropZone() {
  QWidget* inner = columnOf(
      6, {txt(QStringLiteral("Drop a recovered card log, or browse"), colT1.q(), false, 13),
          wrappedText(QStringLiteral("Decodes /LOGNNNN.BIN \u2014 the raw IMU + GPS + env records "
                                     "that never crossed LoRa."),
                      colT3.q(), Qt::AlignLeading, 352)});
  QWidget* face =
      stackOf({roundedRect(colInput.q(), colLine2.q(), 8, 1), padded(inner, 18, 18, 18, 18)});
  // The zone stays clickable while a file is being read, as the reading note is added below it and
  // does not replace it.
  tappable* zone = newTappable(face, [this] { browse(); });
  zone->setObjectName(QStringLiteral("sdDropZone"));
  if (reading.empty()) return zone;
  // A large file takes a while: say what is going on meanwhile.
  QLabel* note = named(txt(QStringLiteral("Reading %1\u2026").arg(qs(reading)), colT3.q(), false, 11),
                       "sdReading");
  return columnOf(8, {zone, note});
}

QWidget* sdImportPanel::previewBody() {
  // Needs a preview to be set, which content checks before calling.
  const sensormesh::SDPreview& p = *preview;
  // Created without text because the name can be shortened only once the label's own font is
  // known.
  QLabel* file = named(monoTxt(QString(), colT1.q(), 12), "sdFileName");
  // A long name is cut in the middle rather than widening the column.
  file->setText(QFontMetricsF(file->font()).elidedText(qs(p.File), Qt::ElideMiddle, 300));
  // The tooltip carries the full name, since the visible one may have lost its middle.
  file->setToolTip(qs(p.File));
  tappable* remove =
      newTappable(txt(QStringLiteral("\u2715 remove"), colT3.q(), false, 11), [this] { reset(); });
  remove->setObjectName(QStringLiteral("sdRemove"));

  auto* grid = new QWidget;
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(kCellGap);
  g->addWidget(sdCell(QStringLiteral("Records"), qs(commaInt(p.Records)), "sdRecords", kCellWidth), 0, 0);
  g->addWidget(sdCell(QStringLiteral("Span"), qs(humanDuration(p.Span)), "sdSpan", kCellWidth), 0, 1);
  g->addWidget(sdCell(QStringLiteral("Size"), qs(humanBytes(p.SizeBytes)), "sdSize", kCellWidth), 0, 2);
  // Equal stretch shares out spare width evenly, so that a long value in one cell does not push
  // the columns out of balance.
  for (int c = 0; c < 3; ++c) g->setColumnStretch(c, 1);

  auto* col = new tightVBox(10);
  auto* body = new QWidget;
  body->setLayout(col);
  col->addWidget(spreadOf(file, remove));
  col->addWidget(grid);
  col->addWidget(sdCell(QStringLiteral("Channels"), qs(p.ChannelsWithRate()), "sdChannels"));
  if (p.Truncated) {
    col->addWidget(wrapped11(qs(sdTruncatedText(p.Records, p.ExpectedRecords)), colAmber.q(),
                             kContentWidth, "sdTruncated"));
  }
  // The section's widgets arrive without a parent, and adding them to the layout hands them over
  // to body.
  for (QWidget* w : uploadSection()) col->addWidget(w);
  return body;
}

// Returns the rows below the preview, which the caller must place in a layout to give them an
// owner. Once there is a result, its confirmation replaces the target row, the button and any
// error.
std::vector<QWidget*> sdImportPanel::uploadSection() {
  if (result) {
    return {wrapped11(qs(sdUploadedText(*result)), colSage.q(), kContentWidth, "sdUploaded")};
  }
  std::vector<QWidget*> out;

  QLabel* label = txt(QStringLiteral("Target"), colT3.q(), false, 11);
  // The width left beside the label. The 12 is the gap padded onto the label when the row is put
  // together below, so both must change together: a 40 wide label leaves kContentWidth - 52.
  const double rest = kContentWidth - label->sizeHint().width() - 12;
  QWidget* target = nullptr;
  // The order matters: the error is tested first because assets may still be unset after a failed
  // load, and the loading note would then hide the failure. An unset list means still loading, an
  // empty one means loaded with nothing to choose.
  if (!assetsErr.empty()) {
    target = wrapped11(QStringLiteral("Couldn't load assets: ") + qs(assetsErr), colDanger.q(), rest,
                       "sdAssetsError");
  } else if (!assets) {
    target = named(txt(QStringLiteral("Loading sensor assets\u2026"), colT3.q(), false, 11),
                   "sdAssetsLoading");
  } else if (assets->empty()) {
    target = wrapped11(QStringLiteral("No sensor assets \u2014 adopt one in the dashboard first."),
                       colT3.q(), rest, "sdAssetsEmpty");
  } else {
    auto* select = new QComboBox;
    select->setObjectName(QStringLiteral("sdAssetSelect"));
    select->setPlaceholderText(QStringLiteral("Select the source sensor\u2026"));
    // Sizes the box for about twelve characters and not for its longest entry, so a long asset
    // label cannot widen the card.
    select->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    select->setMinimumContentsLength(12);
    // Entry i describes asset i, which lets the loop below use one index for both.
    const std::vector<std::string> entries = sdAssetEntries(*assets);
    int current = -1;
    for (std::size_t i = 0; i < assets->size(); ++i) {
      const std::string& id = (*assets)[i].ID;
      // The check for an empty selection keeps it from matching an asset whose ID is empty. If the
      // selected asset is no longer in the list, current stays at -1.
      if (!selectedID.empty() && id == selectedID) current = static_cast<int>(i);
      // The ID travels as item data, so the choice can be read back without taking the visible
      // text apart.
      select->addItem(qs(entries[i]), qs(id));
    }
    // Set even when it is -1, because adding to an empty combo box can make the first item
    // current. With -1 the placeholder shows, and no sensor looks chosen when selectedID is empty.
    select->setCurrentIndex(current);
    // Only the user's choice: activated is not sent for the index set above.
    QObject::connect(select, &QComboBox::activated, this, [this, select](int index) {
      if (index < 0) return;
      selectAsset(select->itemData(index).toString().toStdString());
    });
    target = select;
  }
  out.push_back(borderBox(nullptr, nullptr, padded(label, 0, 0, 0, 12), nullptr, target));

  QWidget* button = nullptr;
  // Busy is tested first, so the button offers no second upload while one is running. Otherwise it
  // works once an asset is selected and is blocked until then.
  if (busy) {
    button = actionBtnBlocked(QStringLiteral("Uploading\u2026"), "upload");
  } else if (!selectedID.empty()) {
    button = actionBtn(QStringLiteral("Upload to cloud"), "hi", "upload", [this] { upload(); });
  } else {
    button = actionBtnBlocked(QStringLiteral("Upload to cloud"), "upload");
  }
  button->setObjectName(QStringLiteral("sdUpload"));
  // The button is measured first, since the note wraps in what remains beside it. The 12 matches
  // the padding put on the button below.
  const double textWidth = kContentWidth - button->minimumSizeHint().width() - 12;
  QWidget* note = wrapped11(
      QStringLiteral("Uploads the full-rate records + reconciles the SD tier against live data."),
      colT3.q(), textWidth, "sdUploadNote");
  out.push_back(borderBox(nullptr, nullptr, nullptr, padded(button, 0, 0, 12, 0), note));

  // The error goes under the button row and does not replace it, so the user can read the reason
  // and try again.
  if (!uploadErr.empty()) {
    out.push_back(wrapped11(QStringLiteral("Upload failed: ") + qs(uploadErr), colDanger.q(),
                            kContentWidth, "sdUploadError"));
  }
  return out;
}

}  // namespace quibo::gui
