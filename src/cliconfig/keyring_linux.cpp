// The Secret Service through QtKeychain (libsecret), for every system but Windows.
#ifndef _WIN32

#include <QThread>
#include <future>
#include <memory>
#include <qt6keychain/keychain.h>

#include "cliconfig/keyring.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace {

// QtKeychain runs its jobs through one process-wide queue object, unsynchronised, that hears
// about finished jobs by queued signals to the thread it was created on. Jobs from short-lived
// threads would leave it waiting on a thread that is gone, so every job lives and runs on this
// one long-lived thread; the caller's own thread only waits for the outcome.
QThread* KeychainThread() {
  static QThread* thread = [] {
    auto* t = new QThread;
    t->setObjectName("keychain");
    t->start();
    return t;
  }();
  return thread;
}

struct Outcome {
  QKeychain::Error code = QKeychain::NoError;
  QString message;
  QByteArray data;
};

// Starts job on the keychain thread and blocks until it finishes. A backend that never answers
// blocks forever; WithKeyringTimeout abandons such a call.
Outcome Run(QKeychain::Job* job, const std::string& user) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(user));
  job->moveToThread(KeychainThread());
  QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* j) {
    Outcome o;
    o.code = j->error();
    o.message = j->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) o.data = read->binaryData();
    promise->set_value(std::move(o));
  });
  job->start();  // queued onto the keychain thread
  return future.get();
}

Error Failure(const Outcome& o) {
  if (o.code == QKeychain::EntryNotFound) return ErrNotFound;
  return Error::New(clilog::Format("keychain error %d: %s", static_cast<int>(o.code),
                                   o.message.toStdString()));
}

Result<std::string> Get(const std::string& service, const std::string& user) {
  Outcome o = Run(new QKeychain::ReadPasswordJob(QString::fromStdString(service)), user);
  if (o.code != QKeychain::NoError) return Failure(o);
  return o.data.toStdString();
}

Result<void> Set(const std::string& service, const std::string& user, const std::string& secret) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
  job->setTextData(QString::fromStdString(secret));
  Outcome o = Run(job, user);
  if (o.code != QKeychain::NoError) return Failure(o);
  return {};
}

Result<void> Delete(const std::string& service, const std::string& user) {
  Outcome o = Run(new QKeychain::DeletePasswordJob(QString::fromStdString(service)), user);
  if (o.code != QKeychain::NoError) return Failure(o);
  return {};
}

}  // namespace

Keyring SystemKeyring() { return Keyring{Get, Set, Delete}; }

}  // namespace quibo::cliconfig

#endif  // !_WIN32
