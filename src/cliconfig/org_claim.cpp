/*
 * Reads the org_id claim from the second dot-separated part of a token; a malformed token, or a
 * claim that is absent or not a string, gives an empty string instead of an error.
 */
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "cliconfig/context.h"

namespace quibo::cliconfig {

std::string OrgIDFromToken(const std::string& token) {
  const auto dot = token.find('.');
  if (dot == std::string::npos) return "";
  // A second dot is optional: "a.bcd" and "a.bcd.e" both give the payload "bcd".
  const auto end = token.find('.', dot + 1);
  const std::string payload = token.substr(dot + 1, end == std::string::npos ? std::string::npos
                                                                             : end - dot - 1);
  // Raw URL-safe Base64: no padding, and a length that padding would have been needed for
  // cannot leave bits over.
  if (payload.size() % 4 == 1) return "";
  const auto decoded = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(payload),
      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
          QByteArray::AbortOnBase64DecodingErrors);
  // Padding is refused here explicitly, whatever the decoder itself would accept.
  if (!decoded || payload.find('=') != std::string::npos) return "";
  const QJsonDocument doc = QJsonDocument::fromJson(decoded.decoded);
  if (!doc.isObject()) return "";
  const QJsonValue org = doc.object().value(QLatin1String("org_id"));
  return org.isString() ? org.toString().toStdString() : std::string();
}

}  // namespace quibo::cliconfig
