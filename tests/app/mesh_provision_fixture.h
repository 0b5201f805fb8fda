/*
 * Puts the provisioning card alone in a window and lets a test play both sides: the user, through
 * choose, typeInterval, tap and clickApply, and the radio, through radioReports and connected.
 * What the card sends lands in sent, unless realSend is set, and the timers it asks for wait in
 * timers until runTimer fires one. The command queue and the poll interval belong to the process,
 * so they are reset before and after each test.
 */
#pragma once

// The radio provisioning card on its own in the window, wired to the mesh data path's node
// model, with a recording send and a hand-run stand-in for the applied mark's timer.

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/provision_card.h"
#include "quibo-gui/shell/hosts.h"
#include "sensormesh/commands.h"

namespace quibo::gui::testing {

struct MeshProvision : MeshFixture {
  std::vector<Bytes> sent;
  bool realSend = false;  // the link's own queue instead of the record
  struct pending {
    // Goes null when the object is deleted, which lets runTimer skip a callback whose context is
    // gone.
    QPointer<QObject> ctx;
    std::function<void()> fn;
  };
  std::vector<pending> timers;
  meshProvisionWidget* card = nullptr;

  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    resetLink();
    ensureMeshModel(*ui);
  }

  void TearDown() override {
    resetLink();
    MeshFixture::TearDown();
  }

  // The process-wide queue and poll interval as every test expects them.
  static void resetLink() {
    (void)sensormesh::outbound().Drain();
    sensormesh::SetPollSeconds(8);
    // The interval is held in two places, and both must be set or they disagree in the next test.
    meshPollSeconds = 8;
  }

  void showCard() {
    meshProvisionConfig cfg = NewMeshProvisionConfig(*ui);
    // realSend is read here, so a test has to set it before showCard.
    if (!realSend) {
      cfg.send = [this](Bytes b) {
        sent.push_back(std::move(b));
        return true;
      };
    }
    // The delay is dropped: nothing fires until a test calls runTimer.
    cfg.later = [this](QObject* ctx, std::chrono::milliseconds, std::function<void()> fn) {
      timers.push_back({ctx, std::move(fn)});
    };
    card = newMeshProvisionWidget(std::move(cfg));
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("provisionPage"));
    page->setStyleSheet(QStringLiteral("#provisionPage { background: #131318; }"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(18, 16, 18, 16);
    v->addWidget(card);
    v->addStretch(1);
    page->setFixedWidth(kLeftPanelWidth);
    // The window takes ownership of the page and, with it, the card, so card is a borrowed
    // pointer.
    win->setCentralWidget(page);
    win->resize(kLeftPanelWidth, 900);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
  }

  // Runs the timers whose context still exists, oldest first, and forgets them.
  void runTimer(std::size_t i) {
    ASSERT_LT(i, timers.size());
    // Runs entry i alone and keeps it in the list, so the other indexes stay valid.
    if (timers[i].ctx) timers[i].fn();
    settle();
  }

  void connected(bool up = true) {
    ui->mesh->paused.store(!up);
    ui->mesh->started.store(true);
    ui->mesh->model.load()->SetSource(up ? "gateway /dev/ttyUSBfake0" : "gateway disconnected");
  }

  void radioReports(const mf::SelfInfoSpec& s) { meshOnFrame(*ui, frame(mf::SelfInfo(s))); }

  void sync() {
    card->sync();
    settle();
  }

  template <typename T = QWidget>
  T* part(const char* name) const {
    // Null when the card has no such part, which tests use to check that a part is absent; the
    // text and count getters below turn it into a default.
    return card->findChild<T*>(QString::fromLatin1(name));
  }
  QPushButton* applyButton() const { return part<QPushButton>("provisionApply"); }
  QString applyLabel() const {
    QPushButton* b = applyButton();
    return b ? b->property("label").toString() : QStringLiteral("<no button>");
  }
  QString warning() const {
    QWidget* w = part("provisionWarning");
    return w ? w->property("text").toString() : QString();
  }
  QString warningStroke() const {
    QWidget* w = part("provisionWarning");
    return w ? w->property("stroke").toString() : QString();
  }
  int changeRows() const {
    QWidget* w = part("provisionChanges");
    return w ? w->property("rows").toInt() : 0;
  }
  QString liveLine() const {
    QLabel* l = part<QLabel>("provisionLiveLine");
    return l ? l->text() : QString();
  }

  // A user's choice in a drop-down.
  void choose(const char* box, const QString& text) {
    QComboBox* c = part<QComboBox>(box);
    ASSERT_TRUE(c) << box;
    const int i = c->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    c->setCurrentIndex(i);
    settle();
  }
  void typeInterval(const QString& text) {
    QLineEdit* e = part<QLineEdit>("provisionInterval");
    ASSERT_TRUE(e);
    // Typing replaces the old text: 30 over 8 gives 30, not 830.
    e->selectAll();
    QTest::keyClicks(e, text);
    settle();
  }
  void clickApply() {
    QPushButton* b = applyButton();
    ASSERT_TRUE(b);
    // A disabled button ignores the click, so tests also use this to show that nothing is sent.
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
  }
  void tap(const char* name) {
    QWidget* w = part(name);
    ASSERT_TRUE(w) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
  }
  void shot(const char* name) {
    settle();
    EXPECT_TRUE(win->grab().save(artifactPath(QString::fromLatin1(name)))) << name;
  }
};

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace quibo::gui::testing
