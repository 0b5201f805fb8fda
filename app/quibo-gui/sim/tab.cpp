// The "Local Sim" tab's column: the note, the three emitter cards, the operator pads and the
// footer.
#include <QLabel>

#include "clilog/clilog.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/sim/emitters.h"
#include "quibo-gui/sim/kit.h"
#include "quibo-gui/sim/sim.h"

namespace quibo::gui {
namespace {

using simkit::card;

// Outline of the Stop chip, whose frame has no fill of its own; the Start chip takes both its fill
// and its outline from colOlive.
const QColor kStopStroke(0x7a, 0x36, 0x36);

QWidget* note() {
  QWidget* text = wrappedText(
      QStringLiteral("Internal test tooling \u2014 start each emitter on its own to exercise the "
                     "relay without real hardware."),
      colAmber.q(), Qt::AlignLeft, 320);
  QWidget* body = rowOf(10, {glyph(QStringLiteral("beaker"), colAmber.q(), 15), text});
  QWidget* n = stackOf({roundedRect(colAmber.withAlpha(20).q(), colAmber.withAlpha(64).q(), 7, 1),
                        padded(body, 10, 10, 14, 14)});
  n->setObjectName(QStringLiteral("simNote"));
  return n;
}

// One builder for both looks of the chip: stop picks the icon (an 8 x 8 square or a triangle), the
// text colour and the frame together, so they cannot disagree. onTap is moved into the tappable.
QWidget* simChip(const QString& label, bool stop, std::function<void()> onTap) {
  QWidget* icon = stop ? fixed(roundedRect(colDanger.q(), colDanger.q(), 1, 0), 8, 8)
                       : playTri(colOlive.q(), 9);
  QWidget* body = rowOf(6, {icon, txt(label, stop ? colDanger.q() : colOlive.q(), true, 11.5)});
  QWidget* frame = stop ? roundedRect(colTransparent.q(), kStopStroke, 6, 1)
                        : roundedRect(colOlive.withAlpha(31).q(), colOlive.withAlpha(77).q(), 6, 1);
  return newTappable(stackOf({frame, padded(body, 6, 6, 12, 12)}), std::move(onTap));
}

// What sets one emitter card apart from the others. runName goes into the card's object names and
// the log, and slot is a pointer to member, so the same card code works on whichever SimState
// field holds that emitter's run.
struct emitterDef {
  const char* icon;
  const char* name;
  const char* role;
  QString endpoint;
  const char* runName;
  emitterSlot SimState::*slot;
  EmitterRun run;
};

// Builds the card from the slot's state at this moment. Nothing here updates it later: a change to
// the slot shows only once refreshSimTab has the tab built again.
QWidget* simModule(Ui& ui, const emitterDef& def) {
  SimState& st = *ui.sim;
  const bool running = (st.*def.slot).running();
  Ui* u = &ui;
  QWidget* chip;
  if (running) {
    // The handler runs after simColumn has returned and its defs array is gone, so it copies the
    // slot out of def instead of keeping a reference to it.
    chip = simChip(QStringLiteral("Stop"), true, [u, slot = def.slot] {
      emitterSlot& s = u->sim.get()->*slot;
      // Cancel comes before the reset, since the reset drops the slot's hold on the scope. The
      // cancelled run may still be winding down; its later posts no longer find their id here and
      // change nothing.
      if (s.cancel) s.cancel->Cancel();
      s = {};
      refreshSimTab(*u);
    });
  } else {
    chip = simChip(QStringLiteral("Start"), false,
                   [u, name = std::string(def.runName), slot = def.slot, run = def.run] {
                     runSim(*u, name, slot, run);
                   });
  }
  chip->setObjectName(QStringLiteral("simChip-") + QString::fromLatin1(def.runName));
  // Running but not working (a pull that keeps failing): amber, with the reason.
  const std::string& failure = (st.*def.slot).failure;
  // A failure counts only while the emitter runs, so a stopped card shows the plain grey dot and
  // no reason.
  const bool failing = running && !failure.empty();
  QWidget* status = failing   ? dotWithRing(colAmber.q(), 7)
                    : running ? dotWithRing(colGreen.q(), 7)
                              : dot(colT4.q(), 7);
  // The role texts hold a middle dot, so they are read as UTF-8; icon and run names are plain
  // ASCII.
  QWidget* head = rowOf(8, {status, glyph(QString::fromLatin1(def.icon), colT3.q(), 14),
                          txt(QString::fromUtf8(def.name), colT1.q(), true, 13),
                          txt(QString::fromUtf8(def.role).toUpper(), colT4.q(), false, 9.5)});
  QLabel* endpoint = monoTxt(def.endpoint, colT3.q(), 11.5);
  endpoint->setObjectName(QStringLiteral("simEndpoint-") + QString::fromLatin1(def.runName));
  QWidget* top = spreadOf(head, chip);
  QWidget* c = nullptr;
  // Only a failing card gets the third row. The reason wraps at 426 - 26 = 400.
  if (failing) {
    // The card's inner width: the column less the card's own padding.
    QWidget* why = wrappedText(QString::fromStdString(failure), colAmber.q(), Qt::AlignLeft,
                               kLeftPanelInner - 26);
    why->setObjectName(QStringLiteral("simFailure-") + QString::fromLatin1(def.runName));
    c = card(columnOf(7, {top, endpoint, why}));
  } else {
    c = card(columnOf(7, {top, endpoint}));
  }
  c->setObjectName(QStringLiteral("simModule-") + QString::fromLatin1(def.runName));
  return c;
}

// The word and dot say whether at least one of the three slots is running; a failing emitter still
// counts as emitting.
QWidget* simFooter(Ui& ui) {
  SimState& st = *ui.sim;
  const bool any = st.camCancel.running() || st.mfCancel.running() || st.vfCancel.running();
  QLabel* word = any ? txt(QStringLiteral("Emitting"), colGreen.q(), false, 11.5)
                     : txt(QStringLiteral("All stopped"), colT3.q(), false, 11.5);
  word->setObjectName(QStringLiteral("simFooterState"));
  QWidget* left = rowOf(7, {any ? dotWithRing(colGreen.q(), 7) : dot(colT4.q(), 7), word});
  Ui* u = &ui;
  QWidget* stopAll = newTappable(txt(QStringLiteral("Stop all"), colT3.q(), false, 12), [u] {
    SimState& s = *u->sim;
    // Empties all three slots before the single refresh below, so the tab is rebuilt once and not
    // per emitter. Slots without a scope are just reset.
    for (emitterSlot* slot : {&s.camCancel, &s.mfCancel, &s.vfCancel}) {
      if (slot->cancel) slot->cancel->Cancel();
      *slot = {};
    }
    refreshSimTab(*u);
  });
  stopAll->setObjectName(QStringLiteral("simStopAll"));
  QWidget* f = spreadOf(left, stopAll);
  f->setObjectName(QStringLiteral("simFooter"));
  return f;
}

}  // namespace

QWidget* simColumn(Ui& ui) {
  if (!ui.sim) return nullptr;
  ui.relayLeftHost = nullptr;
  const LocalEndpoints& ep = ui.endpoints;
  const SimOptions& o = ui.sim->opts;
  const emitterDef defs[] = {
      {"drone", "Camera", "Drone \u00b7 RTSP", QString::fromStdString("rtsp://" + ep.simCameraListen),
       "camera", &SimState::camCancel, o.camera ? o.camera : runCameraEmitter},
      {"drone", "Telemetry", "Drone \u00b7 MAVLink",
       udpURL(ep.simDroneListen) + QStringLiteral(" \u2192 ") +
           QString::fromStdString(ep.simDroneDest.substr(ep.simDroneDest.rfind(':'))),
       "mavfeed", &SimState::mfCancel, o.telemetry ? o.telemetry : runTelemetryEmitter},
      {"monitor", "Videofeed pull", "GCS \u00b7 UDP", udpURL(ep.clientRTSPListen), "videofeed",
       &SimState::vfCancel, o.videofeed ? o.videofeed : runVideofeedEmitter},
  };

  auto* w = new QWidget;
  auto* box = new tightVBox(11);
  w->setLayout(box);
  box->addWidget(note());
  box->addWidget(eyebrow(QStringLiteral("Emitters"), colT4.q()));
  for (const emitterDef& s : defs) box->addWidget(simModule(ui, s));
  box->addWidget(eyebrow(QStringLiteral("Operator input"), colT4.q()));
  box->addWidget(manualControlModule(ui, udpURL(ep.clientMavlinkListen)));
  box->addWidget(cameraControlModule(ui));
  box->addWidget(simFooter(ui));
  QWidget* col = padded(w, 16, 16, 18, 18);
  col->setObjectName(QStringLiteral("simColumn"));
  return col;
}

// On another tab there is nothing to redraw; the slots keep the state, and the column reads them
// when it is next built.
void refreshSimTab(Ui& ui) {
  if (ui.tabKey == "sim") ui.rebuildWorkspace();
}

// Claims the slot on the calling side, then launches the work; reports and the end of the run come
// back through post, which hands them the Ui.
void runSim(Ui& ui, const std::string& name, emitterSlot SimState::*slot, EmitterRun run) {
  std::shared_ptr<SimState> st = ui.sim;
  ScopePtr scope = st->root->NewChild();
  // The id tells runs of one slot apart. If run 1 is stopped and run 2 started, a late post from
  // run 1 finds 2 in the slot and leaves it alone.
  const std::uint64_t id = ++st->runs;
  (st.get()->*slot) = {scope, id, {}};
  refreshSimTab(ui);
  // A copy, so that the launched work does not read ui, whose fields belong to the GUI thread.
  const LocalEndpoints ep = ui.endpoints;
  EmitterReport report = [st, id, slot](const std::string& why) {
    st->post([id, slot, why](Ui& u) {
      emitterSlot& s = u.sim.get()->*slot;
      if (s.run != id || s.failure == why) return;  // another run's slot, or nothing new
      s.failure = why;
      refreshSimTab(u);
    });
  };
  // Everything is captured by value, as this function returns while the run goes on; the shared st
  // keeps the state alive until then.
  st->launch([st, scope, id, name, slot, run = std::move(run), ep, report = std::move(report)] {
    Result<void> r = run(scope, ep, report);
    if (!r) clilog::Logf("%s error: %v", name, r.error());
    st->post([id, slot](Ui& u) {
      emitterSlot& s = u.sim.get()->*slot;
      // Stopped (and maybe started again) meanwhile: the slot is another run's.
      if (s.run != id) return;
      // A run that ended by itself leaves an empty slot, so its card offers Start again; an error
      // it returned is in the log only.
      s = {};
      refreshSimTab(u);
    });
  });
}

}  // namespace quibo::gui
