// The operator pads: press-and-hold buttons that stream ground-station MAVLink to the client's
// endpoint, and one-shot camera commands.
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "clilog/clilog.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/sim/kit.h"
#include "quibo-gui/sim/sim.h"
#include "quibo-gui/sim/stream.h"

namespace quibo::gui {
namespace {

// Size of one cell of the cross. Buttons, hub and empty corners share it, which is what lines the
// three separate rows up in columns.
constexpr int kCrossW = 46;
constexpr int kCrossH = 38;
constexpr int kGroupMinH = 30;
// How long a tap button keeps its pressed face, in milliseconds.
constexpr int kTapRestoreMs = 150;

// What one button shows and sends. The strings are borrowed pointers, so they must outlive the
// building of the widget. Tap buttons leave both frame builders empty, since they go through
// newTappable and not through padButton.
struct padDef {
  const char* name;  // object name suffix
  const char* label;
  const char* sub;   // nullptr: none
  const char* icon;  // nullptr: the label
  frameBuilder active;
  frameBuilder stop;
};

int stdGap() { return static_cast<int>(themeSize("padding")); }

// The face of a pad or tap button, resting or pressed.
QWidget* face(const padDef& s, bool pressed, bool fixedCell, double labelSize) {
  const QColor fill = pressed ? colOlive.withAlpha(36).q() : colSurface2.q();
  const QColor stroke = pressed ? colOlive.q() : colLine2.q();
  QWidget* inner;
  // An icon wins over label and sub, so the yaw pads can leave their label empty.
  if (s.icon) {
    inner = glyph(QString::fromLatin1(s.icon), pressed ? colOlive.q() : colT2.q(), 16);
  } else {
    // Labels are read as UTF-8 because some are arrows or a dash. In a fixed cell the size is 14
    // whatever labelSize says; padBtn passes 16, which therefore takes effect in the stretching
    // buttons.
    QLabel* label = txt(QString::fromUtf8(s.label), pressed ? colOlive.q() : colT1.q(), false,
                        fixedCell ? 14 : labelSize);
    label->setAlignment(Qt::AlignCenter);
    if (s.sub) {
      QLabel* sub = txt(QString::fromUtf8(s.sub).toUpper(), pressed ? colOlive.q() : colT3.q(),
                        false, 8);
      sub->setAlignment(Qt::AlignCenter);
      inner = columnOf(1, {label, sub});
    } else {
      inner = label;
    }
  }
  // The extra widget fills the whole button while its grid keeps the label or icon at its own size
  // in the middle.
  auto* centre = new QWidget;
  auto* grid = new QGridLayout(centre);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(inner, 0, 0, Qt::AlignCenter);
  return stackOf({roundedRect(fill, stroke, 7, 1), centre});
}

// Both faces in one content widget; index 0 rests, 1 is pressed.
QWidget* faces(const padDef& s, bool fixedCell, double labelSize, QStackedLayout*& stack) {
  // The stack comes back through the reference so that the caller can switch faces later. It
  // belongs to w and must not be used after w is gone. The resting face is added first and so is
  // the one shown at the start.
  auto* w = new QWidget;
  stack = new QStackedLayout(w);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(face(s, false, fixedCell, labelSize));
  stack->addWidget(face(s, true, fixedCell, labelSize));
  return w;
}

// A width of 0 or less means the button shares the available width with its neighbours and keeps
// just the height; a positive width fixes both.
void sizeCell(QWidget* b, int w, int h) {
  if (w > 0) {
    b->setFixedSize(w, h);
  } else {
    b->setMinimumHeight(h);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
}

// A press-and-hold button. While held it streams on a worker thread; the stream's scope is the
// token that ties the two together: whatever ends the hold (release, the pointer leaving, the
// window losing activation, focus moving away, the button hidden by a rebuild or destroyed)
// cancels it, and the stream then sends its three stop frames.
class padButton : public tappable {
 public:
  padButton(QWidget* content, QStackedLayout* faces, std::shared_ptr<SimState> st,
            std::string address, frameBuilder active, frameBuilder stop)
      : tappable(content),
        faces_(faces),
        st_(std::move(st)),
        address_(std::move(address)),
        active_(std::move(active)),
        stop_(std::move(stop)) {
    // Clicking must give the button focus, otherwise focusOutEvent could not tell that the focus
    // has moved elsewhere during a hold.
    setFocusPolicy(Qt::ClickFocus);
    onPress = [this] { press(); };
    onRelease = [this] { end(); };
  }
  // A rebuild can delete a button that is still held. Without this call its worker would keep
  // sending active frames until the root scope is cancelled.
  ~padButton() override { end(); }
  padButton(const padButton&) = delete;
  padButton& operator=(const padButton&) = delete;

  // Tells whether a hold is on, not whether frames are going out: it is true even if the worker
  // could not connect, and turns false before the stop frames are sent.
  bool streaming() const { return stream_ != nullptr; }

 protected:
  void hideEvent(QHideEvent* e) override {
    end();
    tappable::hideEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    end();
    tappable::focusOutEvent(e);
  }
  // Switching to another window may mean the release never arrives here, so losing activation
  // counts as one.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowDeactivate) end();
    return tappable::event(e);
  }

 private:
  void press() {
    faces_->setCurrentIndex(1);
    if (stream_) return;  // a second button going down while streaming
    // The scope hangs under the current root, so stopAll cancels held pads too. The root is read
    // at each press because stopAll replaces it.
    ScopePtr token = st_->root->NewChild();
    stream_ = token;
    // The job takes copies and never touches this, because the button may be destroyed before the
    // stop frames are out. The copied own pointer keeps the sender list alive for as long as the
    // raw pointer is in use.
    st_->launch([token, address = address_, active = active_, stop = stop_, own = st_->ownSenders] {
      streamMavFrames(token, address, active, stop, {}, own.get());
    });
  }

  // Several endings can arrive for one hold, such as a release followed by a focus change. The
  // first cancels the scope and clears stream_; the rest find it null and merely show the resting
  // face again.
  void end() {
    faces_->setCurrentIndex(0);
    if (!stream_) return;
    stream_->Cancel();
    stream_.reset();
  }

  QStackedLayout* faces_;
  std::shared_ptr<SimState> st_;
  std::string address_;
  frameBuilder active_;
  frameBuilder stop_;
  // Null between holds. Used on the GUI thread; the worker has its own reference to the scope.
  ScopePtr stream_;
};

QWidget* padBtn(Ui& ui, const padDef& s, int w, int h) {
  QStackedLayout* stack = nullptr;
  // The width decides the label style as well: 46 gives a fixed cell with the smaller label, 0 a
  // stretching button with the 16 label.
  QWidget* content = faces(s, w > 0, 16, stack);
  // The address is copied when the button is built, so a button keeps sending to the endpoint it
  // was created with.
  auto* b = new padButton(content, stack, ui.sim, ui.endpoints.clientMavlinkListen, s.active,
                          s.stop);
  b->setObjectName(QStringLiteral("pad-") + QString::fromLatin1(s.name));
  sizeCell(b, w, h);
  return b;
}

QWidget* padHub() {
  auto* w = new QWidget;
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(0, 0, 0, 0);
  QWidget* ring = roundedRect(colTransparent.q(), colLine2.q(), 7.5, 1.5);
  QWidget* centre = new QWidget;
  auto* inner = new QGridLayout(centre);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->addWidget(fixed(dot(colT4.q(), 6), 6, 6), 0, 0, Qt::AlignCenter);
  grid->addWidget(fixed(stackOf({ring, centre}), 15, 15), 0, 0, Qt::AlignCenter);
  return fixed(w, kCrossW, kCrossH);
}

QWidget* tapBtn(const char* name, const char* label, std::function<void()> onTap) {
  const padDef s{name, label, nullptr, nullptr, nullptr, nullptr};
  QStackedLayout* stack = nullptr;
  QWidget* content = faces(s, false, 12, stack);
  // Passed as the timer's context object: if a rebuild deletes the content within the 150 ms, the
  // callback is dropped and does not reach into a deleted stack.
  QPointer<QWidget> face = content;
  tappable* t = newTappable(content, [stack, face, onTap = std::move(onTap)] {
    stack->setCurrentIndex(1);
    QTimer::singleShot(kTapRestoreMs, face, [stack] { stack->setCurrentIndex(0); });
    onTap();
  });
  t->setObjectName(QStringLiteral("tap-") + QString::fromLatin1(name));
  sizeCell(t, 0, kGroupMinH);
  return t;
}

// Holds a corner of the cross open so that the up and down buttons sit above and below the hub.
QWidget* emptyCell() { return fixed(new QWidget, kCrossW, kCrossH); }

QWidget* hRow(std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(stdGap());
  for (QWidget* c : items) h->addWidget(c);
  return w;
}

// The cross of four fixed buttons around the hub; buttons in the order up, left, right, down.
QWidget* cross(Ui& ui, const padDef (&s)[4]) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(stdGap());
  v->addWidget(hRow({emptyCell(), padBtn(ui, s[0], kCrossW, kCrossH), emptyCell()}));
  v->addWidget(hRow({padBtn(ui, s[1], kCrossW, kCrossH), padHub(), padBtn(ui, s[2], kCrossW, kCrossH)}));
  v->addWidget(hRow({emptyCell(), padBtn(ui, s[3], kCrossW, kCrossH), emptyCell()}));
  // The cross keeps its natural size, so extra room in the pad goes to the groups beside it.
  w->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return w;
}

QWidget* grid2(std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  auto* g = new QGridLayout(w);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(stdGap());
  int i = 0;
  for (QWidget* c : items) {
    // Fills row by row in two columns: items 0 and 1 go to row 0, item 2 starts row 1.
    g->addWidget(c, i / 2, i % 2);
    ++i;
  }
  return w;
}

QWidget* group(const char* caption, QWidget* buttons) {
  return columnOf(5, {eyebrow(QString::fromUtf8(caption), colT3.q()), buttons});
}

// The pad: the cross on the left, the groups filling the rest.
QWidget* pad(QWidget* crossW, QWidget* groups) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  // No spacing here, since the gap between cross and groups comes from the padding put around the
  // groups.
  h->setSpacing(0);
  h->addWidget(crossW, 0, Qt::AlignTop);
  h->addWidget(padded(groups, 0, 0, 14, 0), 1);
  return w;
}

// Frames one module: title row and endpoint on top, then the widgets of below in the order given.
// The name goes into the object names of the card and its endpoint label, so it should differ
// between cards.
QWidget* padCard(const char* name, const char* icon, const char* title, const char* caption,
                 const QString& endpoint, std::initializer_list<QWidget*> below) {
  QWidget* head = rowOf(8, {dotWithRing(colGreen.q(), 7), glyph(QString::fromLatin1(icon), colT3.q(), 14),
                                  txt(QString::fromUtf8(title), colT1.q(), true, 13),
                                  txt(QString::fromUtf8(caption), colT4.q(), false, 9.5)});
  QLabel* ep = monoTxt(endpoint, colT3.q(), 11.5);
  ep->setObjectName(QStringLiteral("padEndpoint-") + QString::fromLatin1(name));
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(stdGap());
  v->addWidget(columnOf(7, {head, ep}));
  for (QWidget* c : below) v->addWidget(c);
  QWidget* card = simkit::card(body);
  card->setObjectName(QStringLiteral("padCard-") + QString::fromLatin1(name));
  return card;
}

// Sends on a worker thread because the burst sleeps between frames, about 120 ms in all, which
// would freeze the GUI thread. The pointer what is captured as it is and read on that thread, so
// pass a string literal; done is moved into the job.
void oneShot(Ui& ui, const char* what, float p1, float p2, std::string done) {
  const std::string address = ui.endpoints.clientMavlinkListen;
  ui.sim->launch([address, what, p1, p2, done = std::move(done), own = ui.sim->ownSenders] {
    // The message means that the socket connected and the burst was written. UDP gives no sign
    // that the client received it.
    if (sendDigicamBurst(address, what, p1, p2, std::chrono::milliseconds(40), own.get())) {
      clilog::Log(done);
    }
  });
}

}  // namespace

QWidget* manualControlModule(Ui& ui, const QString& endpoint) {
  // All axes at zero, the stop frame shared by the eight pads of this card. Holding roll-left
  // sends y = -1000 until the hold ends, then three of these frames.
  const frameBuilder centre = manualFrame(0, 0, 0, 0);
  // The order matters: cross() places the entries by index as up, left, right, down.
  const padDef crossDefs[4] = {
      {"pitch-up", "\u2191", "Pitch", nullptr, manualFrame(1000, 0, 0, 0), centre},
      {"roll-left", "\u2190", "Roll", nullptr, manualFrame(0, -1000, 0, 0), centre},
      {"roll-right", "\u2192", "Roll", nullptr, manualFrame(0, 1000, 0, 0), centre},
      {"pitch-down", "\u2193", "Pitch", nullptr, manualFrame(-1000, 0, 0, 0), centre},
  };
  const padDef throttleUp{"throttle-up", "+", nullptr, nullptr, manualFrame(0, 0, 1000, 0), centre};
  const padDef throttleDown{"throttle-down", "\u2013", nullptr, nullptr,
                             manualFrame(0, 0, -1000, 0), centre};
  const padDef yawLeft{"yaw-left", "", nullptr, "rotateleft", manualFrame(0, 0, 0, -1000), centre};
  const padDef yawRight{"yaw-right", "", nullptr, "rotateright", manualFrame(0, 0, 0, 1000), centre};
  QWidget* groups = columnOf(12, {group("Throttle", grid2({padBtn(ui, throttleUp, 0, kGroupMinH),
                                                       padBtn(ui, throttleDown, 0, kGroupMinH)})),
                              group("Yaw", grid2({padBtn(ui, yawLeft, 0, kGroupMinH),
                                                  padBtn(ui, yawRight, 0, kGroupMinH)}))});
  return padCard("manual", "monitor", "Manual control", "GCS \u00b7 MAVLINK", endpoint,
                 {hbar(colSurface.q(), 8), pad(cross(ui, crossDefs), groups)});
}

QWidget* cameraControlModule(Ui& ui) {
  // Here p2 carries pan and p3 tilt, while p1 and p4 stay the same. Left is p2 = 1 and right is p2
  // = -1, the opposite sign to roll on the manual card.
  const frameBuilder still = digicamFrame(6, 0, 0, 3);
  const padDef crossDefs[4] = {
      {"tilt-up", "\u2191", "Tilt", nullptr, digicamFrame(6, 0, 1, 3), still},
      {"pan-left", "\u2190", "Pan", nullptr, digicamFrame(6, 1, 0, 3), still},
      {"pan-right", "\u2192", "Pan", nullptr, digicamFrame(6, -1, 0, 3), still},
      {"tilt-down", "\u2193", "Tilt", nullptr, digicamFrame(6, 0, -1, 3), still},
  };
  // For zoom, p2 is a code and not a signed speed: 1 zooms in, 2 zooms out, 0 stops.
  const frameBuilder zoomStop = digicamFrame(23, 0, 0, 0);
  const padDef zoomIn{"zoom-in", "+", nullptr, nullptr, digicamFrame(23, 1, 0, 0), zoomStop};
  const padDef zoomOut{"zoom-out", "\u2013", nullptr, nullptr, digicamFrame(23, 2, 0, 0), zoomStop};
  QWidget* groups = group("Zoom", grid2({padBtn(ui, zoomIn, 0, kGroupMinH),
                                         padBtn(ui, zoomOut, 0, kGroupMinH)}));
  // The tap callbacks keep this pointer, so the Ui must outlive the buttons.
  Ui* u = &ui;
  QWidget* mode = columnOf(5, {eyebrow(QStringLiteral("Camera mode"), colT3.q()),
                           grid2({tapBtn("visible", "Visible", [u] { setCameraMode(*u, false); }),
                                  tapBtn("ir", "IR", [u] { setCameraMode(*u, true); })}),
                           tapBtn("ircal", "Run IR calibration", [u] {
                             // The check uses the mode last requested through this tab, not one
                             // reported by the camera. It starts as visible, so calibration is
                             // skipped until IR has been tapped.
                             if (!u->sim->cameraIR) {
                               clilog::Log("[mavcontrol] IR calibration skipped \u2014 switch to IR "
                                           "mode first");
                               return;
                             }
                             runIRCalibration(*u);
                           })});
  return padCard("camera", "drone", "Camera / gimbal", "NEXTVISION \u00b7 DIGICAM",
                 udpURL(ui.endpoints.clientMavlinkListen) + QStringLiteral(" \u00b7 DO_DIGICAM_CONTROL"),
                 {hbar(colSurface.q(), 8), pad(cross(ui, crossDefs), groups), hbar(colSurface.q(), 8),
                  mode});
}

void setCameraMode(Ui& ui, bool ir) {
  // Stored at once on the GUI thread, before the burst goes out and whether or not it succeeds.
  ui.sim->cameraIR = ir;
  oneShot(ui, "mode", 3, ir ? 1 : 0,
          std::string("[mavcontrol] DIGICAM camera mode -> ") + (ir ? "IR" : "visible"));
}

void runIRCalibration(Ui& ui) {
  oneShot(ui, "ircal", 11, 0, "[mavcontrol] DIGICAM IR calibration triggered");
}

}  // namespace quibo::gui
