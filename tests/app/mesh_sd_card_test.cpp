// The SD-card import card, offscreen, against the fake cloud: picking, previewing, choosing the
// asset and uploading, with the outcomes of superseded or orphaned tasks.
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <atomic>
#include <thread>

#include "mesh_sd_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

// Builds a capture of whole records followed by stray bytes that form an incomplete tail. The step
// is the time in seconds between records, and 0 gives them all the same time.
QByteArray capture(int records, int stray = 0, std::uint32_t step = 1) {
  SDCaptureSpec spec;
  spec.records = records;
  spec.strayBytes = stray;
  spec.stepSeconds = step;
  return SDCaptureBytes(spec);
}

// Two assets share a label and differ only in id, while the third is unique. Tests choose by
// position, so index 0 is ast-1 and index 2 is ast-3.
constexpr const char* kTwoBeacons =
    "[{\"id\":\"ast-1\",\"label\":\"Beacon\",\"kind\":\"sensor\"},"
    "{\"id\":\"ast-2\",\"label\":\"Beacon\",\"kind\":\"sensor\"},"
    "{\"id\":\"ast-3\",\"label\":\"Tower\",\"kind\":\"sensor\"}]";

using MeshSDCard = SDFixture;

TEST_F(MeshSDCard, ImportACapture) {
  // The cloud model: it lists its assets and reconciles what is posted for one of them.
  testsupport::FakeCloudModel model;
  model.SeedDemo();
  model.Install(api);
  // The token comes from the model itself, since here the model answers the requests rather than
  // canned replies.
  token = model.Mint("u-1").access;
  showCard();
  EXPECT_TRUE(shown("sdDropZone"));
  EXPECT_EQ(get("sdFileName"), nullptr);
  shot("mesh_sd_drop_zone");

  const QByteArray bytes = capture(1000, 20);
  // A record takes 56 bytes: 1000 × 56 + 20 = 56020.
  ASSERT_EQ(bytes.size(), 56020);
  pick(writeCapture("LOG0042.BIN", bytes));
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(text("sdFileName"), "LOG0042.BIN");
  EXPECT_EQ(text("sdRecords"), "1,000");
  // A thousand records one second apart span 999 seconds, which is 16 minutes 39 seconds.
  EXPECT_EQ(text("sdSpan"), "16m 39s");
  // 56020 / 1024 = 54.7, so sizes are shown in units of 1024 bytes.
  EXPECT_EQ(text("sdSize"), "54.7 KB");
  EXPECT_EQ(text("sdChannels"), "IMU (accel/gyro) \u00b7 GPS \u00b7 env (temp/press/hum) \u00b7 ~1 Hz");
  // The 20 stray bytes count as a begun record, hence about 1,001 expected against 1,000 decoded.
  EXPECT_NE(text("sdTruncated").find("record 1,000 of ~1,001"), std::string::npos)
      << text("sdTruncated");

  // The preview is there as soon as the file is decoded, but the select appears only once the
  // asset list has been answered.
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  settle();
  auto* select = get<QComboBox>("sdAssetSelect");
  // Nothing is preselected, and the upload stays blocked until the user names a source, so a
  // capture cannot land on an asset by default.
  EXPECT_EQ(select->currentIndex(), -1);
  EXPECT_EQ(select->placeholderText().toStdString(), "Select the source sensor\u2026");
  EXPECT_EQ(buttonKind(), "blocked");
  shot("mesh_sd_truncated_preview");

  chooseAsset(1);
  // Choosing an asset rebuilds the card, so the earlier pointer must not be used again and the
  // select is looked up anew.
  select = get<QComboBox>("sdAssetSelect");
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->currentText().toStdString(), "Beacon South");
  EXPECT_EQ(buttonKind(), "hi");
  click("sdUpload");
  ASSERT_TRUE(eventually([&] { return get("sdUploaded") != nullptr; }));
  settle();

  const std::vector<testsupport::FakeSDImport> got = model.SDImports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].asset_id, "ast-south");
  EXPECT_EQ(got[0].body.size(), 56020);
  // The file is posted byte for byte, including the incomplete tail. The server's reply then
  // reports the truncation.
  EXPECT_EQ(got[0].body, bytes);
  const std::vector<FakeHTTPRequest> posts = uploads();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/web/assets/ast-south/sd-import");
  EXPECT_EQ(text("sdUploaded"),
            "Uploaded \u2713 \u2014 1,000 imported, 0 already present (truncated tail). "
            "Reconciled the SD tier against live LoRa data.");
  // The success line is the whole section.
  EXPECT_EQ(get("sdUpload"), nullptr);
  EXPECT_EQ(get("sdAssetSelect"), nullptr);
  shot("mesh_sd_uploaded");
}

TEST_F(MeshSDCard, RepeatedLabelsAreToldApartAndTheChosenOneIsPosted) {
  assetsReply(assetList(kTwoBeacons));
  // Both ids get a successful reply, so an upload to the wrong twin would also look fine on the
  // card. Only the posted path at the end tells them apart.
  uploadReply("ast-1", imported("ast-1", 3, 0, false));
  uploadReply("ast-2", imported("ast-2", 3, 0, false));
  showCard();
  pick(writeCapture("LOG0001.BIN", capture(3)));
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  settle();
  auto* select = get<QComboBox>("sdAssetSelect");
  ASSERT_EQ(select->count(), 3);
  // The id is added only where a label repeats; "Tower" stays as it is.
  EXPECT_EQ(select->itemText(0).toStdString(), "Beacon (ast-1)");
  EXPECT_EQ(select->itemText(1).toStdString(), "Beacon (ast-2)");
  EXPECT_EQ(select->itemText(2).toStdString(), "Tower");

  // The first of the two: by label alone it would be the last one with that label.
  chooseAsset(0);
  select = get<QComboBox>("sdAssetSelect");
  ASSERT_NE(select, nullptr);
  // The rebuilt select shows the choice, not its placeholder.
  EXPECT_EQ(select->currentIndex(), 0);
  EXPECT_EQ(select->currentText().toStdString(), "Beacon (ast-1)");
  click("sdUpload");
  ASSERT_TRUE(eventually([&] { return get("sdUploaded") != nullptr; }));
  const std::vector<FakeHTTPRequest> posts = uploads();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/web/assets/ast-1/sd-import");
}

// Each case gives one reply to the asset request and expects one widget in place of the select,
// with the upload blocked. A 200 reply without the list member counts as an empty list, and an
// empty token gives the error line.
TEST_F(MeshSDCard, AssetListStates) {
  const struct {
    const char* name;
    FakeHTTPReply reply;
    std::string tokenIs;
    const char* widget;
    std::string want;  // the widget's text starts with this
    const char* shotName;
  } cases[] = {
      {"empty", assetList("[]"), "tok-1", "sdAssetsEmpty",
       "No sensor assets \u2014 adopt one in the dashboard first.", "mesh_sd_assets_empty"},
      {"missing member", FakeHTTPReply::JSON(200, "{}"), "tok-1", "sdAssetsEmpty",
       "No sensor assets", nullptr},
      {"server error",
       FakeHTTPReply::JSON(500, "{\"error\":{\"code\":\"x\",\"message\":\"<b>asset store down</b>\"}}"),
       "tok-1", "sdAssetsError", "Couldn't load assets: ", "mesh_sd_assets_failed"},
      {"not signed in", assetList(kTwoBeacons), "", "sdAssetsError",
       "Couldn't load assets: not signed in", nullptr},
      {"hanging", FakeHTTPReply::Hang(), "tok-1", "sdAssetsLoading", "Loading sensor assets\u2026",
       "mesh_sd_assets_loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count starts from zero for each case, so the wait in the loading case cannot be
    // met by an earlier request.
    api.ClearRequests();
    assetsReply(c.reply);
    {
      std::lock_guard lock(mu);
      token = c.tokenIs;
    }
    showCard();
    pick(writeCapture("LOG0003.BIN", capture(4)));
    ASSERT_TRUE(eventually([&] { return get(c.widget) != nullptr; }));
    if (std::string(c.widget) == "sdAssetsLoading") {
      // Still loading once the request is in.
      ASSERT_TRUE(api.WaitForRequests(1));
      settle();
      EXPECT_NE(get("sdAssetsLoading"), nullptr);
    }
    settle();
    // Only the start is compared, because the error line goes on with details of the failure.
    EXPECT_EQ(text(c.widget).rfind(c.want, 0), 0u) << text(c.widget);
    EXPECT_EQ(get("sdAssetSelect"), nullptr);
    EXPECT_EQ(buttonKind(), "blocked");
    if (std::string(c.name) == "server error") {
      // The server's words, as plain text.
      EXPECT_NE(text(c.widget).find("<b>asset store down</b>"), std::string::npos) << text(c.widget);
      // With automatic format detection a label could render the server's tags as markup; plain
      // text shows them literally.
      for (QLabel* l : get(c.widget)->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
    if (c.shotName) shot(QString::fromLatin1(c.shotName));
    // Ends calls still open, such as the hanging one, before the card goes. The next case then
    // gets a new task set, because this one has been stopped.
    stopSDImportTasks(*ui);
    ui->mesh->sdTasks = std::make_shared<SDImportTasks>();
    frame.reset();
  }
}

// A file that yields no record never reaches the preview: the user gets one error and can pick
// again at once.
TEST_F(MeshSDCard, FilesWithoutRecordsGiveTheDialogAndKeepTheDropZone) {
  const struct {
    const char* name;
    // 55 bytes is one short of a single 56-byte record, the largest file that still holds none.
    QByteArray bytes;
  } cases[] = {{"empty.bin", QByteArray()}, {"LOG0004.BIN", QByteArray(55, '\x02')}};
  showCard();
  for (const auto& c : cases) {
    errors.clear();
    pick(writeCapture(c.name, c.bytes));
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0], "no records decoded \u2014 empty or not a /LOGNNNN.BIN capture");
    EXPECT_TRUE(shown("sdDropZone"));
    EXPECT_EQ(get("sdFileName"), nullptr);
    EXPECT_EQ(get("sdReading"), nullptr);
  }
  // The asset list is not requested until a file has decoded.
  EXPECT_TRUE(api.Requests().empty());
}

// Three outcomes without a file: the chooser fails, the user cancels, or the chosen path cannot be
// opened. The first and last report an error; cancelling is silent.
TEST_F(MeshSDCard, ChooserOutcomes) {
  showCard();
  pickError = Error::New("portal: file chooser unavailable");
  click("sdDropZone");
  settle();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "portal: file chooser unavailable");
  pickError.reset();
  nextPick.clear();  // cancelled
  click("sdDropZone");
  settle();
  // The chooser ran both times, yet the error count stays at the one from the first attempt.
  EXPECT_EQ(picks, 2);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(shown("sdDropZone"));
  errors.clear();
  pick(tmp.path() + "/no-such-LOG.BIN");
  ASSERT_EQ(errors.size(), 1u);
  // The rest of the message depends on the system, so only its start is fixed.
  EXPECT_EQ(errors[0].rfind("open ", 0), 0u) << errors[0];
}

TEST_F(MeshSDCard, EqualCaptureTimesHaveNoSpanAndNoRate) {
  assetsReply(assetList("[]"));
  showCard();
  // With a step of 0 the first and last times are equal. The span becomes a dash, and the channels
  // line leaves out the rate, which would need a division by zero.
  pick(writeCapture("LOG0005.BIN", capture(50, 0, 0)));
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(text("sdRecords"), "50");
  EXPECT_EQ(text("sdSpan"), "\u2014");
  // 50 × 56 = 2800 bytes, and 2800 / 1024 rounds to 2.7. With no stray bytes there is no
  // truncation line either.
  EXPECT_EQ(text("sdSize"), "2.7 KB");
  EXPECT_EQ(text("sdChannels"), "IMU (accel/gyro) \u00b7 GPS \u00b7 env (temp/press/hum)");
  EXPECT_EQ(get("sdTruncated"), nullptr);
}

TEST_F(MeshSDCard, AFailedUploadKeepsItsLineAndTheButtonUntilTheNextStarts) {
  assetsReply(assetList(kTwoBeacons));
  // Only ast-3 has an upload reply here, matching the choice of index 2 below.
  uploadReply("ast-3", FakeHTTPReply::JSON(
                           502, "{\"error\":{\"code\":\"busy\",\"message\":\"reconciler busy\"}}"));
  showCard();
  pick(writeCapture("LOG0006.BIN", capture(10)));
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  settle();
  chooseAsset(2);
  click("sdUpload");
  ASSERT_TRUE(eventually([&] { return get("sdUploadError") != nullptr; }));
  settle();
  const std::string line = text("sdUploadError");
  EXPECT_EQ(line.rfind("Upload failed: ", 0), 0u) << line;
  EXPECT_NE(line.find("reconciler busy"), std::string::npos) << line;
  // The file and the chosen asset survive the failure, so a retry needs just one click.
  EXPECT_EQ(buttonKind(), "hi");
  EXPECT_EQ(text("sdUpload"), "Upload to cloud");
  EXPECT_EQ(get<QComboBox>("sdAssetSelect")->currentText().toStdString(), "Tower");
  shot("mesh_sd_upload_failed");

  // The retry: the line goes as it starts, the button reads "Uploading…" while it runs.
  uploadReply("ast-3", FakeHTTPReply::Hang());
  // The hanging reply keeps the retry in flight, which makes the running state observable for as
  // long as the checks need.
  click("sdUpload");
  settle();
  EXPECT_EQ(get("sdUploadError"), nullptr);
  EXPECT_EQ(text("sdUpload"), "Uploading\u2026");
  EXPECT_EQ(buttonKind(), "blocked");
  // The count includes the failed attempt. Waiting for the second request makes sure a call is
  // really open when the card is destroyed.
  ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }));
  // The card is gone before the hung call ends: nothing comes back to it.
  frame.reset();
  stopSDImportTasks(*ui);
  settle();
}

TEST_F(MeshSDCard, AnUploadThatOutlivesItsFileDoesNotMarkTheNextOne) {
  // The first answer comes late (after the removal) or never (the call ends only when the tasks
  // are stopped); either way it belongs to the removed file.
  const struct {
    const char* name;
    FakeHTTPReply reply;
  } cases[] = {
      {"late success", [] {
         FakeHTTPReply r = imported("ast-1", 10, 0, false);
         // The delay leaves time to remove the file and pick another before the answer arrives.
         r.delay = 300ms;
         return r;
       }()},
      {"hung", FakeHTTPReply::Hang()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearRequests();
    assetsReply(assetList(kTwoBeacons));
    uploadReply("ast-1", c.reply);
    showCard();
    pick(writeCapture("LOG0010.BIN", capture(10)));
    ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
    settle();
    chooseAsset(0);
    click("sdUpload");
    // The request must have reached the server before the removal, otherwise there would be no
    // outstanding answer to test.
    ASSERT_TRUE(eventually([&] { return !uploads().empty(); }));
    EXPECT_EQ(text("sdUpload"), "Uploading\u2026");
    click("sdRemove");
    settle();
    EXPECT_TRUE(shown("sdDropZone"));

    assetsReply(assetList(kTwoBeacons));
    pick(writeCapture("LOG0011.BIN", capture(20)));
    // The second file's asset list has loaded before the stop below, so in the hung case stopping
    // ends the old upload and not this request.
    ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
    // Wait for the first call's end: its answer, or the stop.
    if (std::string(c.name) == "hung") stopSDImportTasks(*ui);
    // Lets the old call's outcome be delivered before checking that it changed nothing.
    quiet();
    EXPECT_EQ(text("sdFileName"), "LOG0011.BIN");
    EXPECT_EQ(get("sdUploaded"), nullptr);
    EXPECT_EQ(get("sdUploadError"), nullptr);
    EXPECT_EQ(text("sdUpload"), "Upload to cloud");
    // The asset chosen for the removed file does not carry over: the new file starts with no
    // selection and a blocked button.
    EXPECT_EQ(buttonKind(), "blocked");
    EXPECT_EQ(get<QComboBox>("sdAssetSelect")->currentIndex(), -1);
    frame.reset();
    // The hung case stops its task set, so each pass ends by installing a new one.
    ui->mesh->sdTasks = std::make_shared<SDImportTasks>();
  }
}

// The token is looked up again when the upload starts. Having loaded the asset list while signed
// in is not enough.
TEST_F(MeshSDCard, NotSignedInAtUploadTime) {
  assetsReply(assetList(kTwoBeacons));
  showCard();
  pick(writeCapture("LOG0012.BIN", capture(2)));
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  settle();
  chooseAsset(2);
  {
    std::lock_guard lock(mu);
    token.clear();  // signed out meanwhile
  }
  click("sdUpload");
  ASSERT_TRUE(eventually([&] { return get("sdUploadError") != nullptr; }));
  EXPECT_EQ(text("sdUploadError"), "Upload failed: not signed in");
  EXPECT_EQ(buttonKind(), "hi");
  // The missing token is noticed before anything is sent, so the capture never leaves the machine,
  // and the button stays usable for another try.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(MeshSDCard, ASparseFileAboveTheCapIsRefusedByDialog) {
  const QString path = tmp.path() + "/LOG0999.BIN";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Setting the length writes no data, so the test needs no gigabyte of content. The size is one
    // byte over the cap: 1,073,741,824 + 1.
    ASSERT_TRUE(f.resize(kSDMaxFileBytes + 1));
  }
  showCard();
  pick(path);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "LOG0999.BIN is too large to import (1,073,741,825 bytes; at most 1.0 GB)");
  EXPECT_TRUE(shown("sdDropZone"));
  EXPECT_EQ(get("sdFileName"), nullptr);
  // The refusal comes before the preview, so not even the asset list is requested.
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(MeshSDCard, TheWindowStaysLiveWhileAFileIsRead) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe that blocks its reader needs mkfifo";
#else
  QUIBO_REQUIRE_TOOL("mkfifo");
  // A pipe: its reader waits until the test writes, as a slow card reader would.
  const QString fifo = tmp.path() + "/LOG0100.BIN";
  ASSERT_EQ(QProcess::execute(QStringLiteral("mkfifo"), {fifo}), 0);
  assetsReply(assetList("[]"));
  showCard();
  // The two flags order the threads: sawReading lets the writer go on, and released shows whether
  // it has.
  std::atomic<bool> sawReading{false};
  std::atomic<bool> released{false};
  const QByteArray bytes = capture(30);
  // Opening a pipe for reading blocks until a writer opens it, so the card's read hangs exactly as
  // long as this thread holds back. Its limit of 20000 is twice what the window gets to show the
  // reading line, so it does not give up first.
  std::thread writer([&] {
    // Waits for the window to show the read under way (or gives up, and the test fails).
    testsupport::WaitUntil([&] { return sawReading.load(); }, 20000);
    // Set before the pipe is opened, so while it is false the reader cannot have received data.
    released = true;
    QFile f(fifo);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  });
  nextPick = fifo.toStdString();
  click("sdDropZone");
  // The tap has returned while the read waits; the window keeps drawing and answering.
  EXPECT_TRUE(eventually([&] { return get("sdReading") != nullptr; }, 10000));
  EXPECT_EQ(text("sdReading"), "Reading LOG0100.BIN\u2026");
  // Proves the reading line was seen while the file was still blocked, not after a quick read had
  // finished.
  EXPECT_FALSE(released.load());
  click("sdDropZone");  // a second tap while reading opens no second dialog
  EXPECT_EQ(picks, 1);
  // Releases the writer only after the checks on the waiting state are done.
  sawReading = true;
  ASSERT_TRUE(eventually([&] { return get("sdFileName") != nullptr; }));
  // The thread uses the flags, the path and the bytes by reference, so it must end before they go
  // out of scope.
  writer.join();
  settle();
  EXPECT_EQ(text("sdRecords"), "30");
  EXPECT_EQ(get("sdReading"), nullptr);
#endif
}

// Needs the full window rather than the bare card, because leaving the tab is what destroys the
// card while its upload is open.
TEST_F(MeshSDCard, ATabSwitchMidUploadDropsTheOutcome) {
  assetsReply(assetList(kTwoBeacons));
  FakeHTTPReply late = imported("ast-3", 10, 0, false);
  late.delay = 300ms;
  uploadReply("ast-3", late);
  showWindow();
  ui->showTab("mesh");
  settle();
  pick(writeCapture("LOG0020.BIN", capture(10)));
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  settle();
  chooseAsset(2);
  click("sdUpload");
  // Switching tabs earlier could drop the upload before it was sent, and the late answer would
  // never be exercised.
  ASSERT_TRUE(eventually([&] { return !uploads().empty(); }));
  // A guarded pointer turns null when the widget is deleted, which is how the test can check the
  // old card without touching freed memory.
  QPointer<QWidget> oldCard = get("sdImport");
  ASSERT_TRUE(oldCard);
  ui->showTab("relay");
  settle();
  EXPECT_FALSE(oldCard);  // the card and its panel are gone
  quiet();                // the upload's answer has come back to nobody
  ui->showTab("mesh");
  settle();
  EXPECT_TRUE(shown("sdDropZone"));
  EXPECT_EQ(get("sdUploaded"), nullptr);
  // Returning to the tab starts a new card with an empty drop zone and does not send the upload
  // again.
  ASSERT_EQ(uploads().size(), 1u);
  saveShot("mesh_sd_in_tab");
}

}  // namespace
}  // namespace quibo::gui::testing

namespace quibo::gui::testing {
namespace {

// The toolkit's own file dialog, driven from the keyboard as a user would.
struct MeshSDRealDialog : SDFixture {
  // The base setup runs first, so the real chooser replaces whatever it installed. In this fixture
  // a click on the drop zone opens an actual dialog.
  void tweak(MeshOptions& o) override {
    SDFixture::tweak(o);
    o.sd.chooseFile = NewFileChooser();
  }
  // Returns the visible dialog, or null if there is none. Hidden ones are skipped because a closed
  // dialog can exist for a while before it is deleted.
  QFileDialog* dialog() const {
    for (QFileDialog* d : win->findChildren<QFileDialog*>(QStringLiteral("sdFileDialog"))) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }
};

TEST_F(MeshSDRealDialog, AGeneratedCapturePickedInTheDialog) {
  assetsReply(assetList(kTwoBeacons));
  const QString path = writeCapture("LOG0042.BIN", capture(1000, 20));
  showWindow();
  ui->showTab("mesh");
  settle();

  // Cancelled first: nothing changes.
  click("sdDropZone");
  ASSERT_TRUE(eventually([&] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->fileMode(), QFileDialog::ExistingFile);
  // The dialog blocks its own window only, and the call that opened it has already returned, so
  // the test can go on driving it.
  EXPECT_EQ(dialog()->windowModality(), Qt::WindowModal);
  dialog()->reject();
  settle();
  EXPECT_TRUE(shown("sdDropZone"));
  // Rejecting the dialog counts as cancelling, not as a failure, and the drop zone can open
  // another one.
  EXPECT_TRUE(errors.empty());

  click("sdDropZone");
  ASSERT_TRUE(eventually([&] { return dialog() != nullptr; }));
  QFileDialog* d = dialog();
  // This child name belongs to Qt's widget-based dialog. A platform dialog would have no such
  // field for the test to type into.
  auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr) << "the dialog is not the toolkit's own";
  // The whole path pasted into the name field, then Return.
  name->setFocus();
  name->setText(path);
  settle();
  // Setting the text can open the completion popup, which would take the Return key meant for the
  // dialog. Escape closes it first.
  if (name->completer() && name->completer()->popup()->isVisible()) {
    QTest::keyClick(name->completer()->popup(), Qt::Key_Escape);
  }
  // Watches the dialog past its closing, since the raw pointer must not be used once Return has
  // been accepted.
  QPointer<QFileDialog> gone(d);
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return get("sdFileName") != nullptr; }));
  settle();
  EXPECT_FALSE(gone) << "the dialog closes itself";
  settle();
  EXPECT_EQ(text("sdFileName"), "LOG0042.BIN");
  EXPECT_EQ(text("sdRecords"), "1,000");
  // Together with the null guard above, this shows that neither the accepted dialog nor the
  // cancelled one is left open.
  EXPECT_EQ(dialog(), nullptr);
  ASSERT_TRUE(eventually([&] { return get("sdAssetSelect") != nullptr; }));
  saveShot("mesh_sd_picked_in_dialog");
}

}  // namespace
}  // namespace quibo::gui::testing
