#pragma once

// The SD-card import card's state: one panel per built card, owned by the card and used on the
// GUI thread only. Background tasks never touch it; their outcomes are delivered to it as queued
// calls, which go nowhere once the card is gone and are dropped once the card was reset.

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cliconfig/tokens.h"
#include "quibo-gui/mesh/sd_import.h"
#include "serverapi/client.h"

class QWidget;

namespace quibo::gui {

class Ui;
class host;

class sdImportPanel : public QObject {
 public:
  // Made as a child of box, the card's host.
  sdImportPanel(Ui& ui, host* box);
  ~sdImportPanel() override;
  sdImportPanel(const sdImportPanel&) = delete;
  sdImportPanel& operator=(const sdImportPanel&) = delete;

  // ---- builders (sd_card.cpp) ----
  // Rebuilds the card into box.
  void render();
  QWidget* cardWrap(QWidget* content);
  QWidget* content();
  QWidget* dropZone();
  QWidget* previewBody();
  // The upload section's elements, top to bottom.
  std::vector<QWidget*> uploadSection();

  // ---- actions (sd_import.cpp) ----
  void browse();
  void loadAssets();
  void upload();
  void reset();
  void selectAsset(const std::string& id);

  // The client for the stored tokens, or none without an access token or a server.
  static std::optional<serverapi::Client> serverClient(const std::string& server,
                                                       const cliconfig::Tokens& tokens);
  // The upload's client: its transport's own limit is the upload deadline, which thus bounds
  // the upload alone.
  static serverapi::Client uploadClient(serverapi::Client c);

  Ui& u;
  host* box;
  std::optional<sensormesh::SDPreview> preview;  // none: the drop zone
  QByteArray raw;                                 // the whole file, uploaded unchanged
  std::optional<std::vector<serverapi::AssetBrief>> assets;  // none: not received yet
  std::string assetsErr;
  std::string selectedID;
  bool busy = false;  // an upload is under way
  std::optional<serverapi::SDImportResult> result;
  std::string uploadErr;
  std::string reading;  // the name of the file being read; empty while none is
  int gen = 0;          // bumped by reset: outcomes of tasks started before are dropped

 private:
  struct link;
  // Runs fn on the panel later, on the GUI thread, when the panel still exists and gen is still
  // current then. Any thread.
  static void deliver(const std::shared_ptr<link>& l, int gen,
                      std::function<void(sdImportPanel&)> fn);
  void opened(Result<std::string> path);
  void loaded(Result<SDCapture> capture);
  // The client job of a task: the stored tokens are read on the task's thread.
  std::function<std::optional<serverapi::Client>()> clientJob() const;

  std::shared_ptr<link> link_;
  std::shared_ptr<SDImportTasks> tasks_;
};

}  // namespace quibo::gui
