/*
 * Drives a Bluetooth LE central through Qt's signals and turns them into one-time callbacks. A
 * link is built in steps, each started once the one before has succeeded: Enable, Connect,
 * DiscoverService, DiscoverCharacteristics, then Subscribe and Write. A step stores its callback
 * in a member, and the signal that ends the step takes it out and calls it. Connection changes go
 * to a separate handler that is kept from one connection to the next. Disconnect, a new Connect
 * and the destructor drop the link through dropController, without calling what was still pending.
 */
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothLocalDevice>
#include <QLowEnergyController>
#include <QLowEnergyService>

#include "sensormesh/bletransport/central.h"

namespace quibo::bletransport {
namespace {

// Gives upper case without braces, the form of the UUID constants, because discovered UUIDs are
// compared as text.
std::string uuidText(const QBluetoothUuid& u) { return u.toString(QUuid::WithoutBraces).toUpper().toStdString(); }
QBluetoothUuid uuidOf(const std::string& s) { return QBluetoothUuid(QString::fromStdString(s)); }
Error qtError(const QString& what) { return Error::New(what.toStdString()); }

// The central over QtBluetooth. All signals arrive on the thread that made it.
class qtCentral final : public BleCentral {
 public:
  Result<void> Enable() override {
    if (QBluetoothLocalDevice::allDevices().isEmpty()) return Error::New("no Bluetooth adapter found");
    QBluetoothLocalDevice local;
    if (!local.isValid()) return Error::New("the default Bluetooth adapter is not usable");
    if (local.hostMode() == QBluetoothLocalDevice::HostPoweredOff) local.powerOn();
    // Connect passes this address to the controller, so Enable comes first.
    localAddr_ = local.address();
    return {};
  }

  void StartScan(std::function<void(const Advertisement&)> onAdvert, std::function<void(Result<void>)> onEnd) override {
    agent_ = std::make_unique<QBluetoothDeviceDiscoveryAgent>();
    agent_->setLowEnergyDiscoveryTimeout(0);  // until stopped
    // Shared by the copies of end in three signal handlers, so onEnd runs once even if Qt reports
    // both an error and the end of the scan.
    auto ended = std::make_shared<bool>(false);
    auto end = [onEnd, ended](Result<void> r) {
      if (*ended) return;
      *ended = true;
      onEnd(std::move(r));
    };
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, agent_.get(),
                     [onAdvert](const QBluetoothDeviceInfo& info) {
                       if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
                       Advertisement a;
                       a.ID = info.address().toString().toUpper().toStdString();
                       a.Name = info.name().toStdString();
                       a.RSSI = info.rssi();
                       for (const auto& u : info.serviceUuids()) a.ServiceUUIDs.push_back(uuidText(u));
                       onAdvert(a);
                     });
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::finished, agent_.get(), [end] { end({}); });
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::canceled, agent_.get(), [end] { end({}); });
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::errorOccurred, agent_.get(),
                     [this, end](QBluetoothDeviceDiscoveryAgent::Error) { end(qtError(agent_->errorString())); });
    agent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  }

  void StopScan() override {
    // Stopping makes the agent emit canceled, which runs onEnd; with no scan active nothing is
    // called.
    if (agent_ && agent_->isActive()) agent_->stop();
  }

  void SetConnectionHandler(std::function<void(bool)> fn) override { onConn_ = std::move(fn); }

  void Connect(const std::string& addr, std::function<void(Result<void>)> done) override {
    // Clears the former link and its callbacks before the new callback is stored; done later, it
    // would wipe connectDone_.
    dropController();
    QBluetoothDeviceInfo info(QBluetoothAddress(QString::fromStdString(addr)), QString(), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    ctrl_ = QLowEnergyController::createCentral(info, localAddr_);
    connectDone_ = std::move(done);
    QObject::connect(ctrl_, &QLowEnergyController::connected, ctrl_, [this] {
      // The exchange empties the member before the call, so the callback runs once and may itself
      // start the next step. The connection handler hears of the connection afterwards.
      if (auto d = std::exchange(connectDone_, nullptr)) d({});
      if (onConn_) onConn_(true);
    });
    QObject::connect(ctrl_, &QLowEnergyController::disconnected, ctrl_, [this] {
      // A drop before the link is up fails the pending Connect and is also reported to the
      // connection handler.
      if (auto d = std::exchange(connectDone_, nullptr)) d(Error::New("disconnected while connecting"));
      if (onConn_) onConn_(false);
    });
    QObject::connect(ctrl_, &QLowEnergyController::errorOccurred, ctrl_, [this](QLowEnergyController::Error) {
      const Error e = qtError(ctrl_->errorString());
      // An error goes to the step in progress; with neither a connect nor a service discovery
      // pending, it counts as a lost connection.
      if (auto d = std::exchange(connectDone_, nullptr)) return d(e);
      if (auto d = std::exchange(serviceDone_, nullptr)) return d(e);
      if (onConn_) onConn_(false);
    });
    QObject::connect(ctrl_, &QLowEnergyController::discoveryFinished, ctrl_, [this] {
      auto d = std::exchange(serviceDone_, nullptr);
      // An error may have answered this discovery already.
      if (!d) return;
      if (!ctrl_->services().contains(serviceUuid_)) return d(Error::New("service not found"));
      service_.reset(ctrl_->createServiceObject(serviceUuid_));
      if (!service_) return d(Error::New("service not usable"));
      // The signals are wired before d runs, because d may start DiscoverCharacteristics at once
      // and its answer arrives through them.
      wireService();
      d({});
    });
    ctrl_->connectToDevice();
  }

  void DiscoverService(const std::string& uuid, std::function<void(Result<void>)> done) override {
    // Kept for the discoveryFinished handler, which looks for it among the services found. The
    // controller must exist, so Connect comes first.
    serviceUuid_ = uuidOf(uuid);
    serviceDone_ = std::move(done);
    ctrl_->discoverServices();
  }

  void DiscoverCharacteristics(const std::vector<std::string>& uuids,
                               std::function<void(Result<std::vector<std::string>>)> done) override {
    wanted_ = uuids;
    charsDone_ = std::move(done);
    // Needs the service object that a successful DiscoverService leaves; the answer comes through
    // stateChanged in wireService.
    service_->discoverDetails();
  }

  void Subscribe(const std::string& uuid, std::function<void(Bytes)> onNotify, std::function<void(Result<void>)> done) override {
    const auto c = service_->characteristic(uuidOf(uuid));
    const auto desc = c.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    // This failure reaches done before Subscribe returns, and an earlier subscription's receiver
    // stays as it was.
    if (!c.isValid() || !desc.isValid()) return done(Error::New("no notification descriptor"));
    // The receiver and its UUID are set before the descriptor is written, so a notification that
    // follows at once is delivered.
    onNotify_ = std::move(onNotify);
    notifyUuid_ = c.uuid();
    subscribeDone_ = std::move(done);
    service_->writeDescriptor(desc, QLowEnergyCharacteristic::CCCDEnableNotification);
  }

  void Write(const std::string& uuid, const Bytes& data, std::function<void(Result<void>)> done) override {
    if (!service_) return done(Error::New("not connected"));
    const auto c = service_->characteristic(uuidOf(uuid));
    // Completion relies on characteristicWritten, which Qt emits for writes with response, so a
    // characteristic without that property is refused.
    if (!c.isValid() || !(c.properties() & QLowEnergyCharacteristic::Write)) {
      return done(Error::New("characteristic does not take writes with response"));
    }
    // There is one slot, so the caller must wait for done before the next Write, or the first
    // callback is replaced.
    writeDone_ = std::move(done);
    service_->writeCharacteristic(c, QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())),
                                  QLowEnergyService::WriteWithResponse);
  }

  void Disconnect() override { dropController(); }

  ~qtCentral() override { dropController(); }

 private:
  void wireService() {
    QLowEnergyService* s = service_.get();
    QObject::connect(s, &QLowEnergyService::stateChanged, s, [this](QLowEnergyService::ServiceState st) {
      // The state also changes when discovery merely begins; the characteristics can be read once
      // it has finished.
      if (st != QLowEnergyService::RemoteServiceDiscovered) return;
      auto d = std::exchange(charsDone_, nullptr);
      if (!d) return;
      std::vector<std::string> found;
      for (const auto& c : service_->characteristics()) {
        const std::string u = uuidText(c.uuid());
        // A UUID the service lacks is left out without an error, so the caller must check the
        // list. Its order is the service's, not that of wanted_.
        if (std::find(wanted_.begin(), wanted_.end(), u) != wanted_.end()) found.push_back(u);
      }
      d(found);
    });
    QObject::connect(s, &QLowEnergyService::characteristicChanged, s,
                     [this](const QLowEnergyCharacteristic& c, const QByteArray& v) {
                       if (c.uuid() != notifyUuid_ || !onNotify_) return;
                       onNotify_(Bytes(v.begin(), v.end()));
                     });
    QObject::connect(s, &QLowEnergyService::descriptorWritten, s, [this](const QLowEnergyDescriptor&, const QByteArray&) {
      if (auto d = std::exchange(subscribeDone_, nullptr)) d({});
    });
    QObject::connect(s, &QLowEnergyService::characteristicWritten, s, [this](const QLowEnergyCharacteristic&, const QByteArray&) {
      if (auto d = std::exchange(writeDone_, nullptr)) d({});
    });
    QObject::connect(s, &QLowEnergyService::errorOccurred, s, [this](QLowEnergyService::ServiceError e) {
      const Error err = Error::New("GATT error " + std::to_string(static_cast<int>(e)));
      // The first pending step in this order gets the error; with none pending it is ignored.
      if (auto d = std::exchange(charsDone_, nullptr)) return d(err);
      if (auto d = std::exchange(subscribeDone_, nullptr)) return d(err);
      if (auto d = std::exchange(writeDone_, nullptr)) return d(err);
    });
  }

  // Deleted later: this may run inside one of the service's or controller's own signals.
  void dropController() {
    if (service_) {
      QObject::disconnect(service_.get(), nullptr, nullptr, nullptr);
      // Releasing the pointer first keeps the unique_ptr from deleting the service on the spot.
      service_.release()->deleteLater();
    }
    if (ctrl_ != nullptr) {
      // With the signals cut first, disconnectFromDevice cannot reach the connection handler, so a
      // drop requested by the program is not reported as a lost link.
      QObject::disconnect(ctrl_, nullptr, nullptr, nullptr);
      ctrl_->disconnectFromDevice();
      ctrl_->deleteLater();
      ctrl_ = nullptr;
    }
    // The signal handlers move a callback out before calling it, so clearing these from inside one
    // does not destroy the function that is running.
    connectDone_ = nullptr;
    serviceDone_ = nullptr;
    charsDone_ = nullptr;
    subscribeDone_ = nullptr;
    writeDone_ = nullptr;
  }

  QBluetoothAddress localAddr_;
  std::unique_ptr<QBluetoothDeviceDiscoveryAgent> agent_;
  // Owned here although raw: dropController hands it to deleteLater and resets it, and null means
  // no link.
  QLowEnergyController* ctrl_ = nullptr;
  std::unique_ptr<QLowEnergyService> service_;
  QBluetoothUuid serviceUuid_, notifyUuid_;
  std::vector<std::string> wanted_;
  // Survives dropController, so one call to SetConnectionHandler serves later connections too.
  std::function<void(bool)> onConn_;
  // Non-null only while the step is pending; this is how a late or repeated signal is told from an
  // expected one.
  std::function<void(Result<void>)> connectDone_, serviceDone_, subscribeDone_, writeDone_;
  std::function<void(Result<std::vector<std::string>>)> charsDone_;
  std::function<void(Bytes)> onNotify_;
};

}  // namespace

std::unique_ptr<BleCentral> NewQtCentral() { return std::make_unique<qtCentral>(); }

}  // namespace quibo::bletransport
