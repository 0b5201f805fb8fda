#pragma once

// The SD-card import card on its own (or in the shell's mesh tab), against a fake cloud, with a
// file chooser that hands over a prepared path and dialogs that are recorded instead of shown.

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/sd_import.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"
#include "support/sd_captures.h"

namespace quibo::gui::testing {

using testsupport::FakeCloudAPI;
using testsupport::FakeHTTPReply;
using testsupport::FakeHTTPRequest;
using testsupport::SDCaptureBytes;
using testsupport::SDCaptureSpec;

struct SDFixture : MeshFixture {
  FakeCloudAPI api;
  std::string nextPick;                // what the chooser answers
  std::optional<Error> pickError;      // or this
  int picks = 0;                       // chooser openings
  std::vector<std::string> errors;     // error dialogs, in order
  std::unique_ptr<QWidget> frame;      // the card alone, at the column's width

  void tweak(MeshOptions& o) override {
    o.links.scan = [](int) { return sensormesh::GatewayScan{}; };
    o.sd.chooseFile = [this](QWidget*, std::function<void(Result<std::string>)> done) {
      ++picks;
      if (pickError) {
        done(*pickError);
      } else {
        done(nextPick);
      }
    };
    o.dialogs.error = [this](QWidget*, const std::string& text) { errors.push_back(text); };
    o.dialogs.info = [this](QWidget*, const std::string&, const std::string& text) {
      errors.push_back("info: " + text);
    };
  }

  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    ui->server = api.BaseURL() + "/";
    signedIn("proxy");
  }

  void TearDown() override {
    if (ui) stopSDImportTasks(*ui);
    frame.reset();
    api.Stop();
    MeshFixture::TearDown();
  }

  // A fresh card in a window of its own, as wide as the column's inside.
  void showCard() {
    frame = std::make_unique<QWidget>();
    frame->setObjectName(QStringLiteral("sdFrame"));
    auto* v = new QVBoxLayout(frame.get());
    v->setContentsMargins(18, 16, 18, 16);
    v->addWidget(ui->hooks.meshSDImport(*ui));
    v->addStretch(1);
    frame->setFixedWidth(kLeftPanelInner + 36);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    settle();
  }

  QWidget* root() const { return frame ? frame.get() : win.get(); }

  // The shown widget of that name: a rebuilt card's old widgets linger, hidden, until their
  // deferred deletion.
  template <typename T = QWidget>
  T* get(const char* name) const {
    for (T* w : root()->findChildren<T*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(root())) return w;
    }
    return nullptr;
  }
  bool shown(const char* name) const { return get(name) != nullptr; }

  // The text of a label, a wrapped block or a card button; empty when there is no such widget.
  std::string text(const char* name) const {
    QWidget* w = get(name);
    if (!w) return "";
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (w->property("text").isValid()) return w->property("text").toString().toStdString();
    if (auto* l = w->findChild<QLabel*>(QStringLiteral("actionLabel"))) return l->text().toStdString();
    return "";
  }
  std::string buttonKind() const {
    QWidget* b = get("sdUpload");
    if (!b) return "";
    if (b->property("kind").isValid()) return b->property("kind").toString().toStdString();
    QWidget* face = b->findChild<QWidget*>();
    return face ? face->property("kind").toString().toStdString() : "";
  }

  void click(const char* name) {
    QWidget* w = get(name);
    ASSERT_NE(w, nullptr) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }

  QString writeCapture(const QString& name, const QByteArray& bytes) {
    const QString path = tmp.path() + "/" + name;
    writeFile(path, bytes);
    return path;
  }

  // The user picks the file in the card's drop zone; waits for the card to settle on an outcome.
  void pick(const QString& path) {
    nextPick = path.toStdString();
    const std::size_t dialogs = errors.size();
    click("sdDropZone");
    ASSERT_TRUE(eventually([&] { return get("sdFileName") || errors.size() > dialogs; }))
        << "no preview and no dialog for " << nextPick;
    settle();
  }

  bool tasksIdle() const {
    return ui->mesh->sdTasks->running.count() == 0;
  }
  // Every task has returned and what it delivered has been applied.
  void quiet() {
    ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
    settle();
  }

  void chooseAsset(int index) {
    auto* select = get<QComboBox>("sdAssetSelect");
    ASSERT_NE(select, nullptr);
    ASSERT_LT(index, select->count());
    // As the user does it: the list opens and the entry is clicked.
    select->showPopup();
    QAbstractItemView* view = select->view();
    ASSERT_TRUE(eventually([&] { return view->isVisible(); }));
    const QRect r = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
    settle();
  }

  void assetsReply(FakeHTTPReply r) { api.SetReply("GET", "/web/assets", std::move(r)); }
  void uploadReply(const std::string& id, FakeHTTPReply r) {
    api.SetReply("POST", "/web/assets/" + id + "/sd-import", std::move(r));
  }
  static FakeHTTPReply assetList(const char* json) {
    return FakeHTTPReply::JSON(200, QByteArray("{\"assets\":") + json + "}");
  }
  static FakeHTTPReply imported(const char* id, int imported, int skipped, bool truncated) {
    return FakeHTTPReply::JSON(
        200, QStringLiteral("{\"asset_id\":\"%1\",\"records\":%2,\"imported\":%3,\"skipped\":%4,"
                            "\"truncated\":%5}")
                 .arg(QString::fromLatin1(id))
                 .arg(imported + skipped)
                 .arg(imported)
                 .arg(skipped)
                 .arg(truncated ? "true" : "false")
                 .toUtf8());
  }

  std::vector<FakeHTTPRequest> uploads() const {
    std::vector<FakeHTTPRequest> out;
    for (const FakeHTTPRequest& r : api.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  void shot(const QString& name) {
    settle();
    EXPECT_TRUE(root()->grab().save(artifactPath(name))) << name.toStdString();
  }
};

}  // namespace quibo::gui::testing
