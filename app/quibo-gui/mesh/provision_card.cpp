// The card's two faces and the once-a-second check that picks between them.
#include "quibo-gui/mesh/provision_card.h"

#include <QLabel>
#include <QStackedLayout>
#include <QTimer>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/hosts.h"
#include "sensormesh/commands.h"

namespace quibo::gui {
namespace {

// The same radio with the same parameters: what a shown form was built from still holds.
bool sameRadio(const sensormesh::SelfInfo& a, const sensormesh::SelfInfo& b) {
  // Frequencies and bandwidths are compared exactly, so any change in a reported value, however
  // small, counts as another record.
  return a.PubKey == b.PubKey && a.FreqMHz == b.FreqMHz && a.BWkHz == b.BWkHz && a.SF == b.SF &&
         a.CR == b.CR;
}

}  // namespace

meshProvisionConfig NewMeshProvisionConfig(Ui& ui) {
  meshProvisionConfig c;
  // The callbacks keep raw pointers to the mesh state and the window, so both must outlive the
  // config. The model is loaded anew on each call, as it may be absent at first.
  MeshState* m = ui.mesh.get();
  c.live = [m]() -> std::optional<sensormesh::SelfInfo> {
    sensormesh::Model* model = m ? m->model.load() : nullptr;
    if (!model) return std::nullopt;
    return model->SelfRadio();
  };
  Ui* u = &ui;
  // The hook is looked up at call time, so it may be installed after this config is made; until
  // then the link counts as down.
  c.connected = [u] { return u->hooks.meshConnState && u->hooks.meshConnState(*u).state == "connected"; };
  c.send = [](Bytes b) { return sensormesh::Send(std::move(b)); };
  c.setPollSeconds = sensormesh::SetPollSeconds;
  c.later = [](QObject* ctx, std::chrono::milliseconds d, std::function<void()> fn) {
    QTimer::singleShot(d, ctx, std::move(fn));
  };
  return c;
}

QWidget* meshProvisionCard(QWidget* content) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 13, 13, 15, 15)});
}

QWidget* meshProvisionPrompt() {
  QWidget* w = meshProvisionCard(
      columnOf(6, {txt(QStringLiteral("Gateway / Mesh Link"), colT1.q(), true, 13),
                   txt(QStringLiteral("Connect the gateway to read its live radio params."),
                       colT3.q(), false, 12)}));
  w->setObjectName(QStringLiteral("provisionPrompt"));
  return w;
}

meshProvisionWidget::meshProvisionWidget(meshProvisionConfig cfg, QWidget* parent)
    : QWidget(parent), cfg_(std::move(cfg)), body_(new QStackedLayout(this)) {
  setObjectName(QStringLiteral("meshProvision"));
  body_->setContentsMargins(0, 0, 0, 0);
  // Owned by the widget, so the ticks end with it.
  auto* timer = new QTimer(this);
  timer->setObjectName(QStringLiteral("provisionTick"));
  timer->setInterval(cfg_.tick);
  connect(timer, &QTimer::timeout, this, [this] { sync(); });
  timer->start();
  // Fills the card at once rather than leaving it blank for the first tick.
  sync();
}

void meshProvisionWidget::sync() {
  const std::optional<sensormesh::SelfInfo> rec = cfg_.live ? cfg_.live() : std::nullopt;
  const bool connected = cfg_.connected && cfg_.connected();
  // Keeps the existing form, and with it any half-made edits, while the radio still reports the
  // record it was built from. Only the link state is passed on.
  if (rec && shown_ == "form" && sameRadio(*rec, builtFrom_)) {
    provisionFormConnected(form_, connected);
    return;
  }
  if (!rec && shown_ == "prompt") return;
  QWidget* next = nullptr;
  if (rec) {
    builtFrom_ = *rec;
    form_ = buildProvisionForm(cfg_, *rec);
    // A new form starts out disconnected and would keep its button disabled until the next tick
    // without this.
    provisionFormConnected(form_, connected);
    next = form_;
    shown_ = "form";
  } else {
    form_ = nullptr;
    next = meshProvisionPrompt();
    shown_ = "prompt";
  }
  // body holds one object: the old one goes once the handler that may be running in it returns.
  while (body_->count() > 0) {
    // The old face is hidden at once, as deleteLater leaves it alive until control returns to the
    // event loop.
    QWidget* old = body_->widget(0);
    body_->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  body_->addWidget(next);
  body_->setCurrentWidget(next);
  updateGeometry();
}

meshProvisionWidget* newMeshProvisionWidget(meshProvisionConfig cfg) {
  return new meshProvisionWidget(std::move(cfg));
}

}  // namespace quibo::gui
