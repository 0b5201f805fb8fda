#pragma once

// A fake companion radio on the far end of a socat pseudo-terminal pair, for the mesh link's
// serial tests, the relay's own gateway and the mesh screens.
//
//   SocatPty pty;                       // <dir>/ttyUSBfake0 (the host's side) and <dir>/radio0
//   FakeRadio radio(pty.RadioPath());   // answers APP_START with SELF_INFO, DEVICE_QUERY with
//                                       // DEVICE_INFO, everything else with OK
//   radio.Push(meshframes::Advert(k));  // a scripted frame, at once
//   radio.WaitForCommands([](auto& c) { return c.size() >= 7; });
//
// The radio reads the host's commands with its own small parser ('<' len16le payload, or a
// text line ending in CR LF) and records each payload; it runs on a thread of its own.

#include <QByteArray>
#include <QTemporaryDir>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/linux_peer.h"
#include "support/mesh_frames.h"

class QThread;
class QObject;
class QSerialPort;

namespace quibo::testsupport {

// Two linked pseudo-terminals made by socat in a temporary folder. The host's end is linked
// under hostName (a device's name: "ttyACM0", "cu.usbmodem1101").
class SocatPty {
 public:
  explicit SocatPty(std::string hostName = "ttyUSBfake0");
  ~SocatPty();
  bool Ok() const { return ok_; }
  std::string HostPath() const;   // <dir>/<hostName>: what the lister returns
  std::string RadioPath() const;  // <dir>/radio0: the fake radio's end
  std::string Error() const { return error_; }
  // Ends socat: both ends see the pair go away.
  void Kill();

 private:
  QTemporaryDir dir_;
  std::string hostName_;
  LinuxPeer proc_;
  bool ok_ = false;
  std::string error_;
};

struct FakeRadioConfig {
  enum class Answer { SelfInfo, DeviceInfo, OkOnly, Silent };
  Answer answer = Answer::SelfInfo;
  int answerDelayMs = 0;  // every answer waits this long
  Bytes selfInfo;         // the SELF_INFO payload (a default one when empty)
  Bytes deviceInfo;       // the DEVICE_INFO payload (a default one when empty)
  // Frames sent in answer to a command code instead of OK (e.g. 0x04 -> CONTACT records).
  std::map<std::uint8_t, std::vector<Bytes>> replies;
};

class FakeRadio {
 public:
  explicit FakeRadio(const std::string& path, FakeRadioConfig cfg = {});
  ~FakeRadio();
  FakeRadio(const FakeRadio&) = delete;
  FakeRadio& operator=(const FakeRadio&) = delete;

  bool Opened() const { return opened_; }
  std::string OpenError() const { return openError_; }
  // Sends one frame ('>' len payload) now.
  void Push(const Bytes& payload);
  // Sends raw bytes (noise, split frames).
  void PushRaw(const Bytes& bytes);
  // Each command payload (code first) or text line (without CR LF), in arrival order.
  std::vector<Bytes> Commands() const;
  bool WaitForCommands(const std::function<bool(const std::vector<Bytes>&)>& pred, int timeoutMs = 20000) const;
  // The commands as hex lines, for failure messages.
  std::string Dump() const;

 private:
  void onBytes(const QByteArray& b);
  void answer(const Bytes& cmd);
  void sendLater(Bytes payload);

  FakeRadioConfig cfg_;
  QThread* thread_ = nullptr;
  QObject* ctx_ = nullptr;
  QSerialPort* port_ = nullptr;
  bool opened_ = false;
  std::string openError_;
  Bytes in_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> commands_;
};

}  // namespace quibo::testsupport
