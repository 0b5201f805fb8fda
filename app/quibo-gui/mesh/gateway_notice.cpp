// The explanation of a failed USB scan, under the gateway card.
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {
namespace {

// The notice's text column: with its insets it fits the mesh column beside a vertical scroll bar.
constexpr double kNoticeTextWidth = 372;

}  // namespace

QWidget* meshScanNotice(const sensormesh::GatewayScan& scan, const std::string& message) {
  const Rgba c = scan.Outcome == sensormesh::ScanNoResponse ? colAmber : colDanger;
  QWidget* text = wrappedText(QString::fromStdString(message), colT1.q(), Qt::AlignLeft, kNoticeTextWidth);
  text->setObjectName(QStringLiteral("meshScanNoticeText"));
  QWidget* notice =
      stackOf({roundedRect(c.withAlpha(20).q(), c.withAlpha(68).q(), 7, 1), padded(text, 10, 10, 13, 13)});
  notice->setObjectName(QStringLiteral("meshScanNotice"));
  notice->setProperty("colour", c.q());
  notice->setProperty("text", QString::fromStdString(message));
  return notice;
}

QWidget* meshBLEScanNotice(const std::string& message) {
  const Rgba c = colDanger;
  QWidget* text = wrappedText(QString::fromStdString(message), colT1.q(), Qt::AlignLeft, kNoticeTextWidth);
  text->setObjectName(QStringLiteral("meshBleScanNoticeText"));
  QWidget* notice =
      stackOf({roundedRect(c.withAlpha(20).q(), c.withAlpha(68).q(), 7, 1), padded(text, 10, 10, 13, 13)});
  notice->setObjectName(QStringLiteral("meshBleScanNotice"));
  notice->setProperty("text", QString::fromStdString(message));
  return notice;
}

}  // namespace quibo::gui
