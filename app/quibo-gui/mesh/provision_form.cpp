// The provisioning form for one radio record: live readout, target, fields, the changes, the
// warning and the apply button. Its state lives as long as the form; the card replaces the form
// when the radio reports other values.
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/provision_card.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {
namespace {

constexpr double kWrapWidth = 358;
constexpr char kNotSent[] = "Not sent — command queue full";

QWidget* inputBox(QWidget* content, const QColor& stroke) {
  return stackOf({roundedRect(colInput.q(), stroke, 7, 1), padded(content, 8, 8, 11, 11)});
}

// Equal stretch gives both columns the same share of the width, whatever their contents.
QWidget* grid2(QWidget* a, QWidget* b, int gap) {
  auto* w = new QWidget;
  auto* g = new QGridLayout(w);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(gap);
  g->addWidget(a, 0, 0);
  g->addWidget(b, 0, 1);
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  return w;
}

QWidget* field(const char* label, QWidget* control) {
  return columnOf(4, {txt(QString::fromUtf8(label), colT3.q(), false, 10.5), control});
}

QComboBox* dropDown(const char* name, const std::vector<std::string>& opts) {
  auto* box = new QComboBox;
  box->setObjectName(QString::fromLatin1(name));
  box->setPlaceholderText(QStringLiteral("(Select one)"));
  {
    const QSignalBlocker quiet(box);
    for (const std::string& o : opts) box->addItem(q(o));
    // Leaves nothing chosen whatever the filling did, so the placeholder shows until selectText
    // picks an option.
    box->setCurrentIndex(-1);
  }
  return box;
}

// Selects text when it is among the options; -1 selects none.
void selectText(QComboBox* box, const std::string& text) {
  // A text that isn't among the options leaves the present choice alone; only an empty text clears
  // it.
  const int i = text.empty() ? -1 : box->findText(q(text));
  if (i >= 0 || text.empty()) box->setCurrentIndex(i);
}

QString buttonStyle(const char* emphasis) {
  // Any emphasis other than "danger" gets the olive button.
  const bool danger = std::string(emphasis) == "danger";
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 7px;"
             " padding: 7px 14px; font-weight: 600; }\n"
             "QPushButton:disabled { background: %3; color: %4; }\n")
      .arg((danger ? colDanger : colOlive).q().name(), colDarkInk.q().name(),
           colSurface2.q().name(), colT4.q().name());
}

// Holds two sets of settings: live_, what the gateway is taken to run, and form_, the user's
// edits. Control handlers write into form_, and refresh() compares the two and redraws changes,
// warning and button. Confirmation, applied mark and failed send are plain flags, so changing one
// takes effect on screen only after a refresh().
class provisionForm : public QWidget {
 public:
  provisionForm(const meshProvisionConfig& cfg, const sensormesh::SelfInfo& si)
      : cfg_(cfg), live_(liveRadioSettings(si)), form_(live_), freq_(meshFreqOptions(live_.freqMHz)) {
    setObjectName(QStringLiteral("provisionForm"));
    freqBox_ = dropDown("provisionFreq", freq_.labels);
    // The live value is passed in with the same formatting that selectText looks up further down;
    // the two must stay alike or the live choice won't be found.
    bwBox_ = dropDown("provisionBW", optsWithLive(meshBWOpts(), trimNum(live_.bwKHz)));
    sfBox_ = dropDown("provisionSF", optsWithLive(meshSFOpts(), std::to_string(live_.sf)));
    crBox_ = dropDown("provisionCR", optsWithLive(meshCROpts(), crDisplay(live_.cr)));
    interval_ = new QLineEdit(QString::number(live_.interval));
    interval_->setObjectName(QStringLiteral("provisionInterval"));

    // A new frequency also takes back an earlier confirmation, so a go-ahead given for one
    // frequency isn't carried over to another.
    connect(freqBox_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
      form_.freqMHz = freqForLabel(freq_.mhz, t.toStdString());
      confirmed_ = false;
      edited();
    });
    connect(bwBox_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
      readBWText(form_, t.toStdString());
      edited();
    });
    connect(sfBox_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
      readSFText(form_, t.toStdString());
      edited();
    });
    connect(crBox_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
      form_.cr = parseCR(t.toStdString());
      edited();
    });
    // Runs on every keystroke. The redraw replaces only the dynamic part below the fields, so the
    // line edit keeps its focus and cursor.
    connect(interval_, &QLineEdit::textChanged, this, [this](const QString& t) {
      readIntervalText(form_, t.toStdString());
      edited();
    });
    // The live values are selected without running the handlers: nothing has been edited yet.
    for (auto [box, text] : {std::pair{freqBox_, freqLabelFor(freq_.labels, freq_.mhz, live_.freqMHz)},
                             std::pair{bwBox_, trimNum(live_.bwKHz)},
                             std::pair{sfBox_, std::to_string(live_.sf)},
                             std::pair{crBox_, crDisplay(live_.cr)}}) {
      const QSignalBlocker quiet(box);
      selectText(box, text);
    }

    targetRow_ = newHost("provisionTargets");
    dynamic_ = newHost("provisionDynamic");
    QWidget* fields = columnOf(8, {grid2(field("Frequency (MHz)", freqBox_),
                                         field("Bandwidth (kHz)", bwBox_), 10),
                                   grid2(field("Spreading factor", sfBox_),
                                         field("Coding rate", crBox_), 10),
                                   field("Telemetry / advert interval (seconds)", interval_)});
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(meshProvisionCard(columnOf(
        10, {txt(QStringLiteral("Gateway / Mesh Link"), colT1.q(), true, 13), liveReadout(),
             targetRow_, fields, dynamic_})));
    // Both calls fill hosts, so the hosts have to exist by now.
    rebuildTarget();
    refresh();
  }

  void setConnected(bool c) {
    // The card calls this on every tick; without the early return the dynamic part would be
    // rebuilt each second, even under a click in progress.
    if (c == connected_) return;
    connected_ = c;
    refresh();
  }

 private:
  // Both marks speak of the last apply, and after an edit they would describe values no longer in
  // the form.
  void edited() {
    applied_ = false;
    notSent_ = false;
    refresh();
  }

  QWidget* liveReadout() {
    QLabel* line = monoTxt(
        q(trimNum(live_.freqMHz) + " MHz · BW " + trimNum(live_.bwKHz) + " · SF " +
          std::to_string(live_.sf) + " · CR " + crDisplay(live_.cr) + " · " +
          std::to_string(live_.interval) + "s"),
        colT1.q(), 12);
    line->setObjectName(QStringLiteral("provisionLiveLine"));
    QWidget* box = inputBox(columnOf(3, {txt(QStringLiteral("Live on gateway"), colT3.q(), false, 10),
                                         line,
                                         txt(q(meshBand(live_.freqMHz)), colSage.q(), false, 10.5)}),
                            colLine2.q());
    box->setObjectName(QStringLiteral("provisionLive"));
    return box;
  }

  QWidget* targetCard(const char* key, const char* label, const char* sub) {
    // target_ is a std::string, so this compares the characters and not the pointers.
    const bool current = target_ == key;
    QWidget* face = stackOf(
        {roundedRect(colInput.q(), (current ? colOlive : colLine2).q(), 7, 1),
         padded(columnOf(2, {txt(QString::fromUtf8(label), (current ? colOlive : colT3).q(), current, 12),
                             txt(QString::fromUtf8(sub), colT3.q(), false, 10)}),
                7, 7, 11, 11)});
    // The tap handler outlives this call, so it keeps its own copy of the key.
    const std::string k = key;
    tappable* t = newTappable(face, [this, k] {
      // Tapping the current target changes nothing and keeps the applied mark.
      if (target_ == k) return;
      target_ = k;
      applied_ = false;
      notSent_ = false;
      // Both cards are made anew because colours and the "current" property are fixed when a card
      // is built.
      rebuildTarget();
      refresh();
    });
    t->setObjectName(QStringLiteral("provisionTarget-") + QString::fromLatin1(key));
    t->setProperty("current", current);
    return t;
  }

  void rebuildTarget() {
    targetRow_->setContent(grid2(targetCard("gateway", "Gateway", "applies live"),
                                 targetCard("beacon", "Beacons", "reboot to apply"), 8));
  }

  QWidget* changesBox(const std::vector<diffRow>& rows) {
    auto* lines = new QWidget;
    auto* v = new tightVBox(5, lines);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto* row = new QWidget;
      row->setObjectName(QStringLiteral("provisionChange-%1").arg(i));
      row->setProperty("text", q(rows[i].Field + ": " + rows[i].Old + " → " + rows[i].New));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(6);
      h->addWidget(txt(q(rows[i].Field), colT2.q(), false, 11));
      h->addStretch(1);
      h->addWidget(monoTxt(q(rows[i].Old), colT3.q(), 11.5));
      h->addWidget(txt(QStringLiteral("→"), colT3.q(), false, 11));
      h->addWidget(monoTxt(q(rows[i].New), colT1.q(), 11.5));
      v->addWidget(row);
    }
    QWidget* box = inputBox(lines, colLine2.q());
    box->setObjectName(QStringLiteral("provisionChanges"));
    box->setProperty("rows", static_cast<int>(rows.size()));
    return box;
  }

  // Rebuilds everything below the fields from the settings and flags. Nothing in that area holds
  // state of its own, so it can be thrown away at any time; anything that must survive belongs in
  // a member.
  void refresh() {
    const std::vector<diffRow> rows = form_.diff(live_);
    const bool changes = !rows.empty();
    const applyAction action = nextApplyAction(live_, form_, confirmed_);
    // True when the gateway itself is the target and its mesh parameters would change. This is the
    // case that gets the armed warning and the confirm label.
    const bool split = target_ == "gateway" && meshParamsChanged(live_, form_) && changes;

    auto* area = new QWidget;
    auto* v = new tightVBox(8, area);
    if (changes) v->addWidget(changesBox(rows));
    const meshWarning warn = meshChangeWarning(target_, live_, form_, changes);
    if (warn.show) {
      // The first click on such a change sets confirmed_; the redraw then turns the box from amber
      // to danger and adds the request to confirm.
      const bool armed = split && confirmed_;
      const std::string text = armed ? warn.text + " Confirm to proceed." : warn.text;
      QWidget* box = inputBox(wrappedText(q(text), colT2.q(), Qt::AlignLeading, kWrapWidth),
                              (armed ? colDanger : colAmber).q());
      box->setObjectName(QStringLiteral("provisionWarning"));
      box->setProperty("text", q(text));
      box->setProperty("stroke", armed ? QStringLiteral("danger") : QStringLiteral("amber"));
      v->addWidget(box);
    }

    auto* actions = new QWidget;
    auto* h = new QHBoxLayout(actions);
    h->setContentsMargins(0, 0, 0, 0);
    // Nothing to go back to without changes, and right after an apply the mark stands alone.
    if (changes && !applied_) {
      tappable* reset = newTappable(txt(QStringLiteral("Reset to live"), colOlive.q(), false, 11),
                                    [this] { resetToLive(); });
      reset->setObjectName(QStringLiteral("provisionReset"));
      h->addWidget(reset);
    }
    h->addStretch(1);
    // Counts the changed rows: two edited fields give "Apply (2)".
    QString label = changes ? QStringLiteral("Apply (%1)").arg(rows.size()) : QStringLiteral("Apply");
    // The applied mark comes before the other labels. applied_ also keeps the button enabled below
    // when there is nothing left to apply, so the mark isn't greyed out.
    if (applied_) {
      label = QStringLiteral("Applied ✓");
    } else if (action == applyArmConfirm || (split && confirmed_)) {
      label = QStringLiteral("Confirm change & apply");
    }
    // A button's '&' marks a shortcut letter; the label's own is doubled.
    auto* button = new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
    button->setObjectName(QStringLiteral("provisionApply"));
    button->setProperty("label", label);
    // Red is kept for the click that will really send a confirmed gateway change; the click that
    // merely arms it still looks normal.
    const char* emphasis = action == applyProceed && confirmed_ && split ? "danger" : "high";
    button->setProperty("emphasis", QString::fromLatin1(emphasis));
    button->setStyleSheet(buttonStyle(emphasis));
    // Commands go out only to a connected gateway: queued with no link, they would reach
    // whichever radio connects next.
    button->setEnabled(connected_ && (action != applyNoop || applied_));
    connect(button, &QPushButton::clicked, this, [this] { apply(); });
    h->addWidget(button);
    v->addWidget(actions);

    if (notSent_) {
      QLabel* l = txt(QString::fromUtf8(kNotSent), colDanger.q(), false, 11);
      l->setObjectName(QStringLiteral("provisionNotSent"));
      v->addWidget(l);
    }
    QWidget* note = wrappedText(
        target_ == "beacon"
            ? QStringLiteral("Direct USB only: reaches a beacon over a direct cable (it reboots). "
                             "Does NOT propagate over the mesh.")
            : QStringLiteral("Applies live to the GATEWAY only via CMD_SET_RADIO_PARAMS and "
                             "persists; other nodes are unchanged."),
        colT3.q(), Qt::AlignLeading, kWrapWidth);
    note->setObjectName(QStringLiteral("provisionNote"));
    v->addWidget(note);
    // Swapped in only once the area is complete, so the host never shows a partly built one.
    dynamic_->setContent(area);
  }

  // May take two clicks. When nextApplyAction asks for confirmation, the first only sets
  // confirmed_ and redraws; the second asks again with the flag set and goes on to send if told to
  // proceed.
  void apply() {
    // Repeats the button's own condition, so that no path into this method posts without a link.
    if (!connected_) return;
    switch (nextApplyAction(live_, form_, confirmed_)) {
      case applyNoop: return;
      case applyArmConfirm:
        confirmed_ = true;
        refresh();
        return;
      case applyProceed: break;
    }
    if (!cfg_.send(radioApplyBytes(target_, form_))) {
      // Nothing went out: the live values and the poll interval stay as they are.
      notSent_ = true;
      refresh();
      return;
    }
    // Comes after the accepted send, and only for a changed interval. The link's poll interval and
    // meshPollSeconds are set together so that they agree.
    if (form_.interval != live_.interval) {
      cfg_.setPollSeconds(form_.interval);
      meshPollSeconds = form_.interval;
    }
    // Accepted gateway values become the new baseline, so the list of changes empties. After a
    // beacon apply live_ still describes the gateway, and the differences stay listed.
    if (target_ == "gateway") live_ = form_;
    // Each confirmation covers one apply; the next one has to be armed again.
    confirmed_ = false;
    applied_ = true;
    notSent_ = false;
    // With the default 2200 ms, applies at 0 s and 1 s take numbers 1 and 2. The first timer fires
    // at 2.2 s, finds 2 and leaves the mark; the second clears it at 3.2 s.
    const int gen = ++applyGen_;
    refresh();
    // A later apply owns the mark from then on; this one's reset must not cut it short.
    cfg_.later(this, cfg_.appliedFor, [this, gen] {
      if (gen != applyGen_) return;
      applied_ = false;
      refresh();
    });
  }

  void resetToLive() {
    // Has to come before the controls are set, since each handler redraws from form_ as it runs.
    form_ = live_;
    confirmed_ = false;
    applied_ = false;
    notSent_ = false;
    // The handlers run as for a user's choice; they find the form already at the live values.
    selectText(freqBox_, freqLabelFor(freq_.labels, freq_.mhz, live_.freqMHz));
    selectText(bwBox_, trimNum(live_.bwKHz));
    selectText(sfBox_, std::to_string(live_.sf));
    selectText(crBox_, crDisplay(live_.cr));
    interval_->setText(QString::number(live_.interval));
    // Controls already at their live value emit no change, so this call draws the cleared flags
    // whether or not a handler ran.
    refresh();
  }

  meshProvisionConfig cfg_;
  // Must stay declared ahead of form_ and freq_: members are initialised in declaration order, and
  // both are built from it.
  radioSettings live_;
  radioSettings form_;
  meshFreqChoices freq_;
  std::string target_ = "gateway";
  bool confirmed_ = false;
  bool applied_ = false;
  bool notSent_ = false;
  // Starts false, so the apply button is disabled until the card reports a link.
  bool connected_ = false;
  int applyGen_ = 0;
  QComboBox* freqBox_;
  QComboBox* bwBox_;
  QComboBox* sfBox_;
  QComboBox* crBox_;
  QLineEdit* interval_;
  host* targetRow_ = nullptr;
  host* dynamic_ = nullptr;
};

}  // namespace

// Returned without a parent; the card's layout takes ownership when it adds the form.
QWidget* buildProvisionForm(const meshProvisionConfig& cfg, const sensormesh::SelfInfo& si) {
  return new provisionForm(cfg, si);
}

void provisionFormConnected(QWidget* form, bool connected) {
  // The class is private to this source, so the card holds a plain QWidget pointer. Null or any
  // other widget fails the cast and is ignored.
  if (auto* f = dynamic_cast<provisionForm*>(form)) f->setConnected(connected);
}

}  // namespace quibo::gui
