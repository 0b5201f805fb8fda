/*
 * Opens a serial port for the link and, on failure, returns an error whose sentinel tells a
 * permission problem, which isPermissionDenied looks for, from other causes.
 */
#include <QSerialPort>
#include <QSerialPortInfo>

#include "clilog/format.h"
#include "sensormesh/serial.h"

namespace quibo::sensormesh {

Result<std::unique_ptr<QSerialPort>> OpenSerialPort(const std::string& port, int baud) {
  auto sp = std::make_unique<QSerialPort>();
  sp->setPortName(QString::fromStdString(port));
  sp->setBaudRate(baud);
  sp->setDataBits(QSerialPort::Data8);
  sp->setParity(QSerialPort::NoParity);
  sp->setStopBits(QSerialPort::OneStop);
  sp->setFlowControl(QSerialPort::NoFlowControl);
  // Qt keeps the settings made above and applies them as the port opens.
  if (!sp->open(QIODevice::ReadWrite)) {
    const bool denied = sp->error() == QSerialPort::PermissionError;
    return Error::New(clilog::Format("open %s: %s", port, sp->errorString().toStdString()),
                      denied ? &ErrPortPermission : &ErrPortOpen);
  }
  sp->setDataTerminalReady(true);
  sp->setRequestToSend(true);
  // Drops an error left by a refused DTR or RTS, so error() on the returned port speaks of later
  // operations.
  sp->clearError();
  return sp;
}

bool isPermissionDenied(const Error& err) { return err.Is(ErrPortPermission); }

}  // namespace quibo::sensormesh
