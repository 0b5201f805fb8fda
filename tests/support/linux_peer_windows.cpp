#ifdef _WIN32

#include <windows.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "support/linux_peer.h"

namespace quibo::testsupport {
namespace {

// Wine's own exports for its file names; absent on a real Windows.
using UnixNameFn = char*(__cdecl*)(const wchar_t*);
using DosNameFn = wchar_t*(__cdecl*)(const char*);

FARPROC wineExport(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? GetProcAddress(m, name) : nullptr;
}

// An export as the function type it really has (through void (*)(), which GCC allows without
// -Wcast-function-type).
template <typename Fn>
Fn wineFunction(const wchar_t* module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(wineExport(module, name)));
}

// The program's Windows name for a Linux path, empty when wine has none.
QString dosPathOf(const QString& linuxPath) {
  auto fn = wineFunction<DosNameFn>(L"kernel32.dll", "wine_get_dos_file_name");
  if (!fn) return {};
  wchar_t* dos = fn(linuxPath.toUtf8().constData());
  if (!dos) return {};
  const QString out = QString::fromWCharArray(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

}  // namespace

bool UnderWine() { return wineExport(L"ntdll.dll", "wine_get_version") != nullptr; }

QString LinuxPathOf(const QString& path) {
  auto fn = wineFunction<UnixNameFn>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!fn) return {};
  const std::wstring dos = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
  char* unix = fn(dos.c_str());
  if (!unix) return {};
  const QString out = QString::fromUtf8(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

QString PathOfLinuxFile(const QString& linuxPath) { return dosPathOf(linuxPath); }

// The folders of a Linux search path, and wine's own (wine64 is in /usr/lib/wine on Debian).
QString LinuxProgram(const QString& name) {
  if (!UnderWine()) return {};
  if (name.startsWith(QLatin1Char('/'))) {
    const QString dos = dosPathOf(name);
    return !dos.isEmpty() && QFileInfo(dos).isFile() ? name : QString();
  }
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/lib/wine"}) {
    const QString linux = QString::fromLatin1(dir) + QLatin1Char('/') + name;
    const QString dos = dosPathOf(linux);
    if (!dos.isEmpty() && QFileInfo(dos).isFile()) return linux;
  }
  return {};
}

// The batch file's lines set the variables and start the program with the batch file's own
// arguments (%*); a percent sign in a value is doubled, as cmd reads one as a variable.
QStringList LinuxCommandOf(const QString& program, const QList<QPair<QString, QString>>& env,
                           const QString& folder, QString* error) {
  const QString wine = LinuxProgram(QStringLiteral("wine64"));
  if (wine.isEmpty()) {
    *error = QStringLiteral("no wine64 on the Linux side");
    return {};
  }
  QString batch = QStringLiteral("@echo off\r\n");
  for (const auto& [name, value] : env) {
    if (name.contains(QLatin1Char('"')) || value.contains(QLatin1Char('"'))) {
      *error = QStringLiteral("a batch file cannot set %1=%2").arg(name, value);
      return {};
    }
    batch += QStringLiteral("set \"%1=%2\"\r\n").arg(name, QString(value).replace(QStringLiteral("%"), QStringLiteral("%%")));
  }
  batch += QStringLiteral("\"%1\" %*\r\n").arg(QDir::toNativeSeparators(QFileInfo(program).absoluteFilePath()));
  const QString path = QDir(folder).filePath(QStringLiteral("start-program.cmd"));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(batch.toLocal8Bit()) != batch.toLocal8Bit().size()) {
    *error = QStringLiteral("cannot write %1").arg(path);
    return {};
  }
  f.close();
  // cmd /c takes the batch file's name unquoted (quotes around it and around an argument would
  // be taken apart): its short name has no spaces.
  const std::wstring wide = QDir::toNativeSeparators(path).toStdWString();
  wchar_t shortName[MAX_PATH];
  const DWORD n = GetShortPathNameW(wide.c_str(), shortName, MAX_PATH);
  const QString native = n > 0 && n < MAX_PATH ? QString::fromWCharArray(shortName, static_cast<int>(n)) : QString();
  if (native.isEmpty() || native.contains(QLatin1Char(' '))) {
    *error = QStringLiteral("no name without spaces for %1").arg(path);
    return {};
  }
  return {wine, QStringLiteral("cmd"), QStringLiteral("/c"), native};
}

QString NativeQtPlatform() { return QStringLiteral("windows"); }

// Wine runs a Linux program that a Windows process starts by its Windows name; its arguments
// reach it as they are.
bool StartDetachedLinux(const QString& linuxProgram, const QStringList& args, QString* error) {
  const QString dos = dosPathOf(linuxProgram);
  if (dos.isEmpty()) {
    *error = QStringLiteral("no Windows name for %1 (not under wine?)").arg(linuxProgram);
    return false;
  }
  if (QProcess::startDetached(dos, args)) return true;
  *error = QStringLiteral("%1 did not start").arg(dos);
  return false;
}

}  // namespace quibo::testsupport

#endif  // _WIN32
