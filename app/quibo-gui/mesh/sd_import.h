#pragma once

// The mesh tab's SD-card import card: a beacon's recovered capture file is read and previewed,
// matched to one of the cloud's sensor assets and uploaded unchanged.
//
// The card's state lives in one panel per built card (a rebuilt column starts empty again). The
// file read, the decoding, the token load and the cloud calls run on threads of their own; their
// outcomes come back to the panel that started them, and only while it still exists and has not
// been reset since.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "base/result.h"
#include "base/scope.h"
#include "quibo-gui/mesh/task_count.h"
#include "sensormesh/sdcard.h"
#include "serverapi/records.h"

class QWidget;

namespace quibo::gui {

class Ui;

// A larger file is refused before any of it is read: the whole file is held in memory for the
// upload.
inline constexpr std::int64_t kSDMaxFileBytes = std::int64_t{1} << 30;
inline constexpr std::chrono::milliseconds kSDListTimeout{10000};
inline constexpr std::chrono::milliseconds kSDUploadTimeout{60000};

// Asks the user for one file to open. done runs later, on the GUI thread, with the chosen path,
// an empty text when nothing was chosen, or the dialog's error.
using FileChooser =
    std::function<void(QWidget* parent, std::function<void(Result<std::string>)> done)>;
// The toolkit's file-open dialog, window-modal over parent.
FileChooser NewFileChooser();

struct SDImportOptions {
  FileChooser chooseFile = NewFileChooser();
};

// The card's background tasks: one thread each, under one root scope that ends them.
struct SDImportTasks : std::enable_shared_from_this<SDImportTasks> {
  ScopePtr root = Scope::NewRoot();
  MeshTaskCount running;

  // Starts fn on a thread of its own, counted in running.
  void run(std::function<void()> fn);
  // Cancels the root scope and waits until every task has returned.
  void stopAll();
};

// Fills the shell's hooks for the SD-card import card; installMeshHooks calls it.
void installMeshSDHooks(Ui& ui);
// Ends the card's cloud calls and file reads and waits for their threads (tests and shutdown).
void stopSDImportTasks(Ui& ui);

// ---- reading a capture (any thread) ----

struct SDCapture {
  sensormesh::SDPreview preview;
  QByteArray raw;  // the whole file as read
};

// Reads and decodes the file at path. A file above cap bytes is refused before anything is read;
// a file that grows past cap while it is read is refused too. The errors are the texts the card
// shows in its error dialog. bytesRead, when given, receives how much was taken from the file.
Result<SDCapture> readSDCapture(const std::string& path, const ScopePtr& stop,
                                std::int64_t cap = kSDMaxFileBytes,
                                std::int64_t* bytesRead = nullptr);

// ---- texts ----

// 1234567 gives "1,234,567"; -1234 gives "-1,234".
std::string commaInt(std::int64_t n);
// "—" when not positive; "1h 2m 5s", "2m 05s", "9s" (whole seconds).
std::string humanDuration(std::chrono::nanoseconds d);
// "1023 B", "1.5 KB", "1.0 MB", up to TB.
std::string humanBytes(std::int64_t b);
// The text after the last "/" or "\", or the whole text.
std::string baseName(const std::string& path);
// The amber line of a capture whose last record was cut short.
std::string sdTruncatedText(std::int64_t records, std::int64_t expected);
// The success line of a finished upload.
std::string sdUploadedText(const serverapi::SDImportResult& r);
// The select's entries, one per asset in list order: the label, followed by the id in brackets
// when another asset of the list has the same label; the id alone for an empty label.
std::vector<std::string> sdAssetEntries(const std::vector<serverapi::AssetBrief>& assets);

}  // namespace quibo::gui
