// The gateway card: a painted face with the state's halo, accent bar and dot, the title and the
// wrapped subtitle beside the dot and the state's action button at the right. Its signature says
// when a new one is needed.
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

#include "base/double_text.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/gateway_view.h"
#include "quibo-gui/shell/buttons.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

constexpr int kBar = 3;          // the accent bar at the left edge
constexpr int kPadTop = 13, kPadBottom = 13, kPadLeft = 15, kPadRight = 15;
constexpr int kDot = 20;         // the status dot; its ring adds 5 all round
constexpr int kDotBox = kDot + 10;
constexpr int kTextWidth = 200;  // the title and subtitle column
constexpr int kTextTop = 2, kTextBottom = 2, kTextLeft = 8, kTextRight = 8;
constexpr int kTitleGap = 3;
constexpr int kActionGap = 10;  // between the texts and a button placed below them
// The width the mesh column leaves a card inside its insets and beside a vertical scroll bar: a
// card that needs more side by side puts its button below the texts.
constexpr int kColumnRoom = kLeftPanelWidth - 2 * 18 - 16;
constexpr double kRadius = 10;

// Places its three children by hand instead of through a layout. The size hints, heightForWidth
// and resizeEvent must therefore add up the same paddings and gaps; a change to one of them needs
// the same change in the others, or texts and button overlap or get cut off.
class gatewayCard : public QWidget {
 public:
  // Takes the three widgets as children, so they are deleted with the card.
  gatewayCard(const MeshConnStatus& s, QWidget* title, QWidget* subtitle, QWidget* action)
      : colour_(s.colour), halo_(meshHalo(s.state)), title_(title), sub_(subtitle), action_(action) {
    setObjectName(QStringLiteral("meshGatewayCard"));
    setProperty("state", QString::fromStdString(s.state));
    setProperty("colour", colour_);
    setProperty("halo", halo_);
    for (QWidget* w : {title_, sub_, action_}) w->setParent(this);
    // Decided once, from the button's width at construction: everything but the button adds up to
    // 279, so the button goes below the texts when 279 plus its width exceeds kColumnRoom.
    stacked_ = sideBySideWidth() > kColumnRoom;
    // A column narrower than the title (a scroll bar beside it, a wide font) wraps the title
    // onto a second line rather than cutting it off.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without this flag a parent layout would not ask heightForWidth, and a title that wraps would
    // get no extra height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  // Side by side where the column has room for the texts and the button; below the texts
  // otherwise (the blocked state's pair of buttons), so the card is never wider than the column.
  QSize minimumSizeHint() const override {
    // The narrowest width at which texts and button both fit, with the height that belongs to it.
    const int w = stacked_ ? stackedWidth() : sideBySideWidth();
    return {w, heightForWidth(w)};
  }
  QSize sizeHint() const override { return minimumSizeHint(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int a = action_->minimumSizeHint().height();
    // Measured at the narrowest text column whatever the width: a wider card gives the title more
    // room, so it needs no more lines than counted here.
    if (stacked_) {
      return kPadTop + kPadBottom + std::max(kDotBox, textHeight(kTextWidth) + kActionGap + a);
    }
    // The tallest of dot, texts and button sets the height, so none of them reaches into the
    // padding.
    return kPadTop + kPadBottom + std::max({kDotBox, textHeight(textWidth(width)), a});
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const QRect inner = rect().adjusted(kBar + kPadLeft, kPadTop, -kPadRight, -kPadBottom);
    const QSize a = action_->minimumSizeHint();
    // The texts start right of the dot's box, at 3 + 15 + 30 + 8 = 56 from the card's left edge.
    const int x = inner.left() + kDotBox + kTextLeft;
    if (stacked_) {
      // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1 here
      // and for the button below.
      const int w = std::max(kTextWidth, inner.right() + 1 - kTextRight - x);
      int y = inner.top() + kTextTop;
      const int th = titleHeight(w);
      title_->setGeometry(x, y, w, th);
      y += th + kTitleGap;
      const int sh = sub_->minimumSizeHint().height();
      sub_->setGeometry(x, y, w, sh);
      y += sh + kTextBottom + kActionGap;
      action_->setGeometry(x, y, a.width(), a.height());
      return;
    }
    // The button keeps its minimum size at the right edge, centred in height.
    action_->setGeometry(inner.right() + 1 - a.width(), inner.top() + (inner.height() - a.height()) / 2,
                         a.width(), a.height());
    // The same text width that heightForWidth measured with, so the title wraps into the lines the
    // height was reserved for.
    const int w = textWidth(width());
    int y = inner.top() + (inner.height() - textHeight(w)) / 2 + kTextTop;
    const int th = titleHeight(w);
    title_->setGeometry(x, y, w, th);
    y += th + kTitleGap;
    sub_->setGeometry(x, y, w, sub_->minimumSizeHint().height());
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the one pixel outline on pixel centres, where antialiasing does
    // not smear it over two rows.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath face;
    face.addRoundedRect(r, kRadius, kRadius);
    p.setPen(QPen(colLine.q(), 1));
    p.setBrush(colSurface.q());
    p.drawPath(face);
    p.setPen(Qt::NoPen);
    // The halo is translucent, so it must be painted after the surface colour, which it tints.
    p.setBrush(halo_);
    p.drawPath(face);

    p.save();
    // Clipped to the face so that the square bar follows the rounded corners instead of sticking
    // out of them.
    p.setClipPath(face);
    QColor accent = colour_;
    accent.setAlpha(204);
    p.fillRect(QRectF(0, 0, kBar, height()), accent);
    p.restore();

    // The dot's centre lies at x = 3 + 15 + 15 = 33 and, as the paddings above and below are
    // equal, at half the height: 13 + (80 - 26) / 2 = 40 for a card 80 high.
    const QPointF c(kBar + kPadLeft + kDotBox / 2.0, kPadTop + (height() - kPadTop - kPadBottom) / 2.0);
    QColor ring = colour_;
    ring.setAlpha(51);
    p.setBrush(ring);
    p.drawEllipse(c, kDotBox / 2.0, kDotBox / 2.0);
    p.setBrush(colour_);
    p.drawEllipse(c, kDot / 2.0, kDot / 2.0);
  }

 private:
  int sideBySideWidth() const {
    return kBar + kPadLeft + kDotBox + kTextLeft + kTextWidth + kTextRight +
           action_->minimumSizeHint().width() + kPadRight;
  }
  // Here the button shares the text column, so the wider of the two counts: 79 + 200 = 279 for a
  // button up to 200 wide, 79 + 240 = 319 for one of 240.
  int stackedWidth() const {
    return kBar + kPadLeft + kDotBox + kTextLeft +
           std::max(kTextWidth, action_->minimumSizeHint().width()) + kTextRight + kPadRight;
  }
  // The texts take what the button leaves, at least kTextWidth.
  int textWidth(int cardWidth) const {
    // With a button 100 wide, a card of 400 leaves 400 - 79 - 100 = 221 for the texts; a card of
    // 350 would leave 171, so the minimum of 200 is used.
    const int a = action_->minimumSizeHint().width();
    return std::max(kTextWidth, cardWidth - kBar - kPadLeft - kPadRight - a - kDotBox - kTextLeft - kTextRight);
  }
  int titleHeight(int w) const {
    // Qt returns -1 from heightForWidth for a widget whose height does not depend on its width;
    // the size hint then gives the height.
    const int h = title_->heightForWidth(w);
    return h > 0 ? h : title_->minimumSizeHint().height();
  }
  // Only the title depends on the width: the subtitle's lines were broken when it was built, so
  // its minimum height is fixed.
  int textHeight(int w) const {
    return kTextTop + titleHeight(w) + kTitleGap + sub_->minimumSizeHint().height() + kTextBottom;
  }

  QColor colour_, halo_;
  bool stacked_ = false;  // the button below the texts
  QWidget* title_;
  QWidget* sub_;
  QWidget* action_;
};

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// A state not named here, "idle" and "blocked" among them, gets the danger colour.
QColor meshHalo(const std::string& state) {
  if (state == "connected") return colGreen.withAlpha(46).q();
  if (state == "searching" || state == "ble_pending" || state == "reconnecting") {
    return colAmber.withAlpha(41).q();
  }
  return colDanger.withAlpha(33).q();
}

// The quotient is cut down to whole bytes: a width of 200 gives 27 for mono (27.03) and 30
// otherwise (30.3). As bytes are counted, text with multi-byte UTF-8 characters wraps earlier than
// plain ASCII.
int meshSubLineBytes(bool mono, double width) {
  return static_cast<int>(width / (mono ? 7.4 : 6.6));
}

QWidget* meshWrapSub(const std::string& text, const QColor& colour, bool mono, double width) {
  auto* col = new QWidget;
  col->setObjectName(QStringLiteral("meshGatewaySubtitle"));
  auto* box = new tightVBox(2, col);
  // Each line becomes a label of its own, so the breaks stay where they are when the card is
  // resized.
  for (const QByteArray& line : wrapLines(QByteArray::fromStdString(text), meshSubLineBytes(mono, width))) {
    const QString s = QString::fromUtf8(line);
    box->addWidget(mono ? monoTxt(s, colour, 12.5) : txt(s, colour, false, 12.5));
  }
  return col;
}

// The buttons capture a pointer to ui, which must outlive the card.
QWidget* meshHeroAction(Ui& ui, const std::string& state) {
  QWidget* b = nullptr;
  // A running Bluetooth scan comes before the state, so no state offers a second scan or a connect
  // meanwhile.
  if (ui.mesh->bleScanning.load()) {
    b = actionBtnBlocked(QStringLiteral("Scanning…"), "");
  } else {
    Ui* u = &ui;
    if (state == "idle") {
      b = actionBtn(QStringLiteral("Connect"), "hi", "", [u] { meshReconnect(*u); });
    } else if (state == "blocked") {
      // A failed USB scan: try Bluetooth, or scan USB again now (after plugging the radio in)
      // rather than wait for the next attempt.
      QWidget* ble = actionBtn(QStringLiteral("Bluetooth"), "hi", "", [u] { meshScanBLEAsked(*u); });
      ble->setObjectName(QStringLiteral("meshGatewayAction"));
      QWidget* again = actionBtn(QStringLiteral("Scan USB again"), "med", "", [u] { meshRescanUSB(*u); });
      again->setObjectName(QStringLiteral("meshGatewayRescan"));
      auto* pair = new QWidget;
      pair->setObjectName(QStringLiteral("meshGatewayActions"));
      auto* box = new QVBoxLayout(pair);
      box->setContentsMargins(0, 0, 0, 0);
      box->setSpacing(6);
      box->addWidget(ble);
      box->addWidget(again);
      // Returns early because the pair names its own buttons, while the naming below is for a
      // single button.
      return pair;
    } else if (state == "connected" || state == "reconnecting") {
      b = actionBtn(QStringLiteral("Disconnect"), "danger", "", [u] { meshDisconnect(*u); });
    } else if (state == "searching") {
      b = actionBtn(QStringLiteral("Cancel"), "med", "", [u] { meshDisconnect(*u); });
    } else if (state == "ble_pending") {
      b = actionBtn(QStringLiteral("Scan"), "hi", "", [u] { meshScanBLEAsked(*u); });
    } else {
      // Reached by each state not listed above.
      b = actionBtn(QStringLiteral("Reconnect"), "hi", "", [u] { meshReconnect(*u); });
    }
  }
  b->setObjectName(QStringLiteral("meshGatewayAction"));
  return b;
}

// Reads the mesh state once for both card and signature; ui.mesh must be set. A pause hides both
// notices, and a shown USB notice rules out the self position.
gatewayView gatewayViewOf(const Ui& ui) {
  const MeshState& m = *ui.mesh;
  gatewayView v;
  v.status = meshConnState(ui);
  if (std::shared_ptr<const sensormesh::GatewayScan> scan = m.lastScan.load(); scan && !m.paused.load()) {
    std::string msg = sensormesh::GatewayScanMessage(*scan);
    if (!msg.empty()) {
      // Sharing ownership keeps this scan alive for the view even if lastScan is replaced before
      // the card is built.
      v.scan = scan;
      v.notice = std::move(msg);
    }
  }
  if (!m.bleScanError.empty() && !m.paused.load()) v.bleNotice = m.bleScanError;
  if (!v.scan && v.status.state == "connected") {
    if (sensormesh::Model* model = m.model.load()) {
      std::optional<sensormesh::Node> self = model->SelfNode();
      // One of the two is enough: a node with a status but no position still gets a strip, which
      // then says that the position is being acquired.
      if (self && (self->HasStatus || self->HasPos)) v.self = std::move(self);
    }
  }
  return v;
}

std::string gatewayBodySig(const gatewayView& v) {
  std::string sig = v.status.state + "|" + v.status.title + "|" + v.status.subtitle;
  // The outcome is part of the text because it picks the notice's colour, so the same message with
  // another outcome needs a new card.
  if (v.scan) sig += "|notice:" + std::to_string(static_cast<int>(v.scan->Outcome)) + ":" + v.notice;
  if (!v.bleNotice.empty()) sig += "|ble:" + v.bleNotice;
  if (v.self) {
    const sensormesh::Node& n = *v.self;
    // Covers the fields the strip reads, so a change in any other field of the node does not
    // rebuild the card.
    sig += "|self:" + boolText(n.HasStatus) + "," + boolText(n.FixValid) + "," + boolText(n.HasPos) + "," +
           PlainDouble(n.Lat) + "," + PlainDouble(n.Lon) + "," + boolText(n.HasAlt) + "," + PlainDouble(n.Alt);
  }
  return sig;
}

std::string gatewayBodySig(const Ui& ui) { return gatewayBodySig(gatewayViewOf(ui)); }

QWidget* meshGatewayCard(Ui& ui, const MeshConnStatus& s) {
  const bool connected = s.state == "connected";
  // The title takes the state's colour except when connected, where it is in the normal text
  // colour.
  QLabel* title = txt(QString::fromStdString(s.title), connected ? colT1.q() : s.colour, true, 17);
  title->setObjectName(QStringLiteral("meshGatewayTitle"));
  title->setWordWrap(true);
  // Wrapped for the minimum text column, so the lines fit at every card width.
  QWidget* sub = meshWrapSub(s.subtitle, s.mono ? colT3.q() : colT2.q(), s.mono, kTextWidth);
  return new gatewayCard(s, title, sub, meshHeroAction(ui, s.state));
}

// Notices win over the self strip, and with both notices the USB one comes first. Without any of
// them the card itself is the body.
QWidget* meshGatewayBody(Ui& ui, const gatewayView& v) {
  QWidget* card = meshGatewayCard(ui, v.status);
  QWidget* body = card;
  if (v.scan && !v.bleNotice.empty()) {
    body = columnOf(8, {card, meshScanNotice(*v.scan, v.notice), meshBLEScanNotice(v.bleNotice)});
  } else if (v.scan) {
    body = columnOf(8, {card, meshScanNotice(*v.scan, v.notice)});
  } else if (!v.bleNotice.empty()) {
    body = columnOf(8, {card, meshBLEScanNotice(v.bleNotice)});
  } else if (v.self) {
    body = columnOf(8, {card, gatewaySelfPositionStrip(*v.self)});
  }
  // Set on the outermost widget, which is the card or the column around it, so the signature can
  // be read from the body in each case.
  body->setProperty("sig", QString::fromStdString(gatewayBodySig(v)));
  return body;
}

QWidget* meshGatewayBody(Ui& ui) { return meshGatewayBody(ui, gatewayViewOf(ui)); }

}  // namespace quibo::gui
