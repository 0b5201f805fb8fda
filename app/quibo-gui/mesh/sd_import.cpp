// The SD-card import card's actions: picking and reading a file, listing the sensor assets,
// uploading, and the way background outcomes come back to the card.
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <mutex>

#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/sd_panel.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/renew.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

// The panel as background tasks may reach it: cleared, under the lock, when the panel goes.
struct sdImportPanel::link {
  // Guards panel below. The panel and its tasks share this struct through a shared_ptr, so it
  // lasts until the last of them lets go.
  std::mutex mu;
  sdImportPanel* panel = nullptr;
};

sdImportPanel::sdImportPanel(Ui& ui, host* b)
    : QObject(b), u(ui), box(b), link_(std::make_shared<link>()), tasks_(ui.mesh->sdTasks) {
  link_->panel = this;
}

sdImportPanel::~sdImportPanel() {
  // This body runs before the QObject base is torn down and waits for any deliver that holds the
  // lock. Afterwards deliver finds null and queues nothing.
  std::lock_guard lock(link_->mu);
  link_->panel = nullptr;
}

void sdImportPanel::deliver(const std::shared_ptr<link>& l, int gen,
                            std::function<void(sdImportPanel&)> fn) {
  // Held until the call is queued, so the panel cannot finish its destructor between the null
  // check and invokeMethod.
  std::lock_guard lock(l->mu);
  sdImportPanel* p = l->panel;
  if (!p) return;
  // Queued on the panel itself: a call still pending when the panel is deleted is dropped.
  QMetaObject::invokeMethod(
      p,
      [p, gen, fn = std::move(fn)] {
        // Compared when the call runs, not when it is queued, so a reset in between counts too: a
        // task started at gen 0 that reports after one reset meets gen 1 and is dropped.
        if (p->gen == gen) fn(*p);
      },
      Qt::QueuedConnection);
}

std::optional<serverapi::Client> sdImportPanel::serverClient(const std::string& server,
                                                             const cliconfig::Tokens& tokens) {
  if (tokens.AccessToken.empty() || server.empty()) return std::nullopt;
  return serverapi::New(server, tokens.AccessToken);
}

serverapi::Client sdImportPanel::uploadClient(serverapi::Client c) {
  // c is the caller's copy, so the client that withSignIn hands out keeps its own transport.
  c.HTTPClient = serverapi::HTTPTransport{kSDUploadTimeout};
  return c;
}

std::function<std::optional<serverapi::Client>()> sdImportPanel::clientJob() const {
  // The server and the loader are copied here, on the caller's thread, so that the job does not
  // reach into u from the task's thread. Without a loader the tokens are empty, and serverClient
  // then gives none.
  return [server = u.server, load = u.mesh->opts.runners.loadTokens] {
    return serverClient(server, load ? load() : cliconfig::Tokens{});
  };
}

void sdImportPanel::browse() {
  if (preview || !reading.empty()) return;
  // The dialog can answer after the card has gone; the QPointer is null by then and the answer is
  // ignored.
  QPointer<sdImportPanel> self(this);
  const FileChooser& choose = u.mesh->opts.sd.chooseFile;
  if (!choose) return;
  choose(u.win, [self](Result<std::string> path) {
    if (self) self->opened(std::move(path));
  });
}

void sdImportPanel::opened(Result<std::string> path) {
  if (!path) {
    u.mesh->opts.dialogs.error(u.win, path.error().Message());
    return;
  }
  // Checked again because the state may have changed while the dialog was open: of two dialogs
  // opened together, the second answer is ignored while the first file is being read or previewed.
  if (path->empty() || preview || !reading.empty()) return;
  reading = baseName(*path);
  render();
  tasks_->run([l = link_, gen = gen, file = *path, stop = tasks_->root] {
    // deliver takes a std::function, which must be copyable. The shared_ptr makes the lambda so
    // without copying the file, and the GUI thread moves the result out.
    auto got = std::make_shared<Result<SDCapture>>(readSDCapture(file, stop));
    deliver(l, gen, [got](sdImportPanel& p) { p.loaded(std::move(*got)); });
  });
}

void sdImportPanel::loaded(Result<SDCapture> capture) {
  // Cleared on failure as well, since browse refuses to start while a name stands here.
  reading.clear();
  if (!capture) {
    render();
    u.mesh->opts.dialogs.error(u.win, capture.error().Message());
    return;
  }
  preview = std::move(capture->preview);
  raw = std::move(capture->raw);
  loadAssets();
  render();
}

void sdImportPanel::loadAssets() {
  tasks_->run([l = link_, gen = gen, client = clientJob(), stop = tasks_->root,
               acct = taskAccount(u), poster = u.mesh->poster] {
    std::optional<serverapi::Client> c = client();
    if (!c) {
      deliver(l, gen, [](sdImportPanel& p) {
        p.assetsErr = "not signed in";
        p.render();
      });
      return;
    }
    bool rejected = false;
    auto got = std::make_shared<Result<std::vector<serverapi::AssetBrief>>>(
        withSignIn(stop, acct, c->AccessToken, &rejected, [&](const serverapi::Client& k) {
          return k.ListSensorAssets(serverapi::CallContext::WithTimeout(kSDListTimeout, stop));
        }));
    // Sent through the shell's poster rather than deliver, so it does not depend on this card
    // still existing or on its gen.
    if (rejected) poster.post([acct](Ui& ui) { signInAgain(ui, acct); });
    deliver(l, gen, [got](sdImportPanel& p) {
      if (*got) {
        p.assets = std::move(**got);
      } else {
        p.assetsErr = got->error().Message();
      }
      p.render();
    });
  });
}

void sdImportPanel::selectAsset(const std::string& id) {
  selectedID = id;
  render();
}

void sdImportPanel::upload() {
  if (busy || selectedID.empty() || !preview) return;
  busy = true;
  uploadErr.clear();
  render();
  // Copying raw shares the QByteArray's bytes instead of duplicating the file. If reset clears raw
  // meanwhile, the task's copy stays whole.
  tasks_->run([l = link_, gen = gen, client = clientJob(), stop = tasks_->root, id = selectedID,
               capture = raw, acct = taskAccount(u), poster = u.mesh->poster] {
    std::optional<serverapi::Client> c = client();
    if (!c) {
      deliver(l, gen, [](sdImportPanel& p) {
        p.busy = false;
        p.uploadErr = "not signed in";
        p.render();
      });
      return;
    }
    bool rejected = false;
    auto got = std::make_shared<Result<serverapi::SDImportResult>>(
        withSignIn(stop, acct, c->AccessToken, &rejected, [&](const serverapi::Client& k) {
          return uploadClient(k).UploadSDCapture(
              serverapi::CallContext::WithTimeout(kSDUploadTimeout, stop), id, capture);
        }));
    if (rejected) poster.post([acct](Ui& ui) { signInAgain(ui, acct); });
    deliver(l, gen, [got](sdImportPanel& p) {
      p.busy = false;
      if (*got) {
        p.result = **got;
      } else {
        p.uploadErr = got->error().Message();
      }
      p.render();
    });
  });
}

void sdImportPanel::reset() {
  // Tasks under way are not cancelled; the new gen only disowns their outcomes. A disowned upload
  // can no longer clear busy, so it is cleared below.
  ++gen;
  preview.reset();
  raw.clear();
  assets.reset();
  assetsErr.clear();
  selectedID.clear();
  result.reset();
  uploadErr.clear();
  busy = false;
  render();
}

void stopSDImportTasks(Ui& ui) {
  // Blocks until the tasks have returned. deliver queues its call and does not wait for it, so a
  // task handing over its outcome is not held up by a GUI thread waiting here.
  if (ui.mesh && ui.mesh->sdTasks) ui.mesh->sdTasks->stopAll();
}

}  // namespace quibo::gui
