#pragma once

// An in-memory credential store for tests, installed in place of the system one through
// cliconfig::SetKeyring. It records every call and can be told to hang, to refuse secrets above
// the Windows limit of 2560 bytes, or to fail deletes and reads.
//
// Only header-level parts of cliconfig/keyring.h are used, so linking this needs nothing but
// the caller's own link to quibo_cliconfig.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cliconfig/keyring.h"

namespace quibo::testsupport {

class FakeKeyring {
 public:
  struct Call {
    std::string op;  // "get", "set", "delete"
    std::string user;
  };

  FakeKeyring();
  // Releases hung calls and puts the previous store back.
  ~FakeKeyring() {
    Release();
    if (installed_) cliconfig::SetKeyring(previous_);
  }

  // The functions to install; they stay safe to call after this object is gone (a hung call
  // that was abandoned still returns).
  cliconfig::Keyring Functions();
  // Installs Functions() until destruction. (Inline, like the destructor, so the calls into
  // quibo_cliconfig are made from the test's own code.)
  void Install() {
    if (installed_) return;
    previous_ = cliconfig::SetKeyring(Functions());
    installed_ = true;
  }

  // Calls block until Release() (or destruction) when hang is on.
  void SetHang(bool hang);
  void Release();
  // Writes of secrets longer than 2560 bytes fail, as on Windows.
  void SetSizeLimit(bool on);
  void SetFailDeletes(bool on);
  void SetFailReads(bool on);
  void SetFailWrites(bool on);

  void Put(const std::string& user, const std::string& secret);
  bool Has(const std::string& user) const;
  std::string Value(const std::string& user) const;
  std::map<std::string, std::string> Entries() const;
  std::vector<Call> Calls() const;
  void ClearCalls();

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool installed_ = false;
  cliconfig::Keyring previous_;
};

}  // namespace quibo::testsupport
