#pragma once

// Reading record fields from a QJsonObject the way the files were written: a known key of the
// wrong type is a failure (the first one is kept) and leaves the field unset, null leaves it
// unset, unknown keys are ignored.

#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <optional>
#include <string>

#include "base/error.h"
#include "clilog/format.h"

namespace quibo::cliconfig::detail {

class FieldReader {
 public:
  FieldReader(const QJsonObject& obj, std::optional<Error>& err) : obj_(obj), err_(err) {}

  void String(const char* key, std::string& out) {
    const QJsonValue v = obj_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return;
    if (!v.isString()) return Fail(key, "string", v);
    out = v.toString().toStdString();
  }

  void Int(const char* key, std::int64_t& out) {
    const QJsonValue v = obj_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return;
    const double d = v.toDouble();
    if (!v.isDouble() || d != std::floor(d) || std::fabs(d) >= 9.2e18) return Fail(key, "int", v);
    out = v.toInteger();
  }

  void Fail(const char* key, const char* want, const QJsonValue& v) {
    if (err_) return;
    err_ = Error::New(clilog::Format("json: cannot unmarshal %s into field %s of type %s",
                                     Kind(v), key, want));
  }

  static const char* Kind(const QJsonValue& v) {
    switch (v.type()) {
      case QJsonValue::Bool: return "bool";
      case QJsonValue::Double: return "number";
      case QJsonValue::String: return "string";
      case QJsonValue::Array: return "array";
      case QJsonValue::Object: return "object";
      default: return "value";
    }
  }

 private:
  const QJsonObject& obj_;
  std::optional<Error>& err_;
};

}  // namespace quibo::cliconfig::detail
