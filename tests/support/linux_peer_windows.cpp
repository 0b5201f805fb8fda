#ifdef _WIN32

#include <windows.h>

#include <QDir>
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

QString LinuxProgram(const QString& name) {
  if (!UnderWine()) return {};
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const QString linux = QString::fromLatin1(dir) + QLatin1Char('/') + name;
    const QString dos = dosPathOf(linux);
    if (!dos.isEmpty() && QFileInfo(dos).isFile()) return linux;
  }
  return {};
}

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
