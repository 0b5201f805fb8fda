/*
 * Switches the C locale and the LC_ALL variable together; the destructor restores them only if the
 * constructor got through every step.
 */
#include "support/decimal_comma.h"

#include <QtGlobal>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace quibo::testsupport {

DecimalCommaLocale::DecimalCommaLocale() {
  // A null locale only queries. The result is copied because later setlocale calls may overwrite
  // it.
  const char* cur = std::setlocale(LC_ALL, nullptr);
  previous_ = cur ? cur : "C";
  if (std::setlocale(LC_ALL, kDecimalCommaLocale) == nullptr) return;
  // The locale must really write a comma, or a test under it would prove nothing.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 0.5);
  if (std::strcmp(buf, "0,5") != 0) {
    std::setlocale(LC_ALL, previous_.c_str());
    return;
  }
  // Remembered separately because qgetenv returns an empty array for unset and empty alike.
  hadEnv_ = qEnvironmentVariableIsSet("LC_ALL");
  previousEnv_ = qgetenv("LC_ALL").toStdString();
  qputenv("LC_ALL", kDecimalCommaLocale);
  ok_ = true;
}

DecimalCommaLocale::~DecimalCommaLocale() {
  if (!ok_) return;
  std::setlocale(LC_ALL, previous_.c_str());
  if (hadEnv_) qputenv("LC_ALL", QByteArray::fromStdString(previousEnv_));
  else qunsetenv("LC_ALL");
}

}  // namespace quibo::testsupport
