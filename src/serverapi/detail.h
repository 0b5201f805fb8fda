#pragma once

// Helpers shared by the package's own files.

#include <optional>

#include <QByteArray>
#include <QJsonValue>

#include "base/result.h"

namespace quibo::serverapi::detail {

// The first JSON value of a reply body: nullopt for an empty or blank body, a null value for
// "null"; anything after the first value is ignored. Failure: "decode response: ...".
Result<std::optional<QJsonValue>> FirstJSONValue(const QByteArray& body);

}  // namespace quibo::serverapi::detail
