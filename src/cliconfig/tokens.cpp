/*
 * Converts token records to and from JSON and judges whether an access token is still usable.
 * Parse turns text into a document, ReadTokens fills a record from an object, and both
 * DecodeTokens and parseCreds build on them, one for a single record and the other for the whole
 * credentials file. Errors travel through an optional passed by reference, so a record can come
 * back partly filled beside an error.
 */
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "cliconfig/internal.h"
#include "cliconfig/json_read.h"

namespace quibo::cliconfig {

quibo::Time Tokens::ZeroTime() { return quibo::Time::FromCivil(1, 1, 1); }

bool IsValid(const Tokens& t, const quibo::Time& now) {
  if (t.AccessToken.empty() || t.AccessExpiresAt.UTC() == Tokens::ZeroTime()) return false;
  const auto& e = t.AccessExpiresAt;
  // The comparison is strict: a token that expires exactly now is no longer valid. Nanoseconds
  // decide only within the same second, so 100 s + 5 ns is still valid at 100 s + 4 ns.
  return e.unix_seconds > now.unix_seconds ||
         (e.unix_seconds == now.unix_seconds && e.nanos > now.nanos);
}

bool IsValid(const Tokens& t) {
  const qint64 ms = QDateTime::currentMSecsSinceEpoch();
  // Milliseconds become nanoseconds; the product fits 64 bits until the year 2262.
  return IsValid(t, quibo::Time::FromUnixNanos(ms * 1'000'000));
}

namespace detail {
namespace {

// Leaves out untouched unless a time was parsed, so an absent, null or malformed field keeps the
// record's unset time.
void ReadTime(const QJsonObject& obj, const char* key, quibo::Time& out, std::optional<Error>& err) {
  const QJsonValue v = obj.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return;
  if (!v.isString()) {
    FieldReader(obj, err).Fail(key, "time", v);
    return;
  }
  Result<quibo::Time> t = ParseRFC3339(v.toString().toStdString());
  if (!t) {
    // An earlier error is kept, so the caller sees the first time or field that failed.
    if (!err) err = t.error();
    return;
  }
  out = *t;
}

void ReadTokens(const QJsonObject& obj, Tokens& t, std::optional<Error>& err) {
  FieldReader r(obj, err);
  r.String("access_token", t.AccessToken);
  r.String("refresh_token", t.RefreshToken);
  ReadTime(obj, "access_expires_at", t.AccessExpiresAt, err);
  ReadTime(obj, "refresh_expires_at", t.RefreshExpiresAt, err);
  r.String("user_id", t.UserID);
  r.String("user_email", t.UserEmail);
}

std::optional<QJsonDocument> Parse(std::string_view json, std::optional<Error>& err) {
  QJsonParseError perr;
  // The explicit length matters, as a string_view need not end in a zero byte.
  QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(json.data(), static_cast<qsizetype>(json.size())), &perr);
  if (perr.error != QJsonParseError::NoError) {
    err = Error::New(perr.errorString().toStdString() + " at offset " + std::to_string(perr.offset));
    return std::nullopt;
  }
  return doc;
}

}  // namespace

// Check err before using value: a bad field sets err while the fields already read remain in the
// record.
Decoded<Tokens> DecodeTokens(std::string_view json) {
  Decoded<Tokens> out;
  std::optional<QJsonDocument> doc = Parse(json, out.err);
  if (!doc) return out;
  if (!doc->isObject()) {
    if (!doc->isNull()) out.err = Error::New("json: cannot unmarshal non-object into Tokens");
    return out;
  }
  ReadTokens(doc->object(), out.value, out.err);
  return out;
}

// The keys must match those in ReadTokens, or saved records lose fields on the next load. An
// omitted user_email reads back as the empty default.
void EncodeTokens(JsonWriter& w, const Tokens& t) {
  w.BeginObject()
      .StringField("access_token", t.AccessToken)
      .StringField("refresh_token", t.RefreshToken)
      .TimeField("access_expires_at", t.AccessExpiresAt)
      .TimeField("refresh_expires_at", t.RefreshExpiresAt)
      .StringField("user_id", t.UserID)
      .StringFieldOmitEmpty("user_email", t.UserEmail)
      .EndObject();
}

Result<std::string> EncodeTokensCompact(const Tokens& t) {
  JsonWriter w;
  EncodeTokens(w, t);
  return w.Finish();
}

// Tells two layouts apart. The "servers" map is taken only if it has an entry and all its entries
// decode; otherwise the top level is read as a single record. Text that is not a JSON object sets
// unreadable.
CredsFile parseCreds(std::string_view data) {
  CredsFile out;
  std::optional<Error> err;
  std::optional<QJsonDocument> doc = Parse(data, err);
  if (!doc) {
    out.unreadable = err;
    return out;
  }
  if (!doc->isObject()) out.unreadable = Error::New("not a JSON object");
  if (doc->isObject()) {
    const QJsonObject obj = doc->object();
    const QJsonValue servers = obj.value(QLatin1String("servers"));
    if (servers.isObject()) {
      std::map<std::string, Tokens> map;
      const QJsonObject so = servers.toObject();
      // Stops at the first entry that fails. A null entry is no failure: it files an empty record
      // under its name.
      for (auto it = so.begin(); it != so.end() && !err; ++it) {
        Tokens t;
        if (it.value().isObject()) {
          ReadTokens(it.value().toObject(), t, err);
        } else if (!it.value().isNull()) {
          FieldReader(so, err).Fail("servers", "Tokens", it.value());
        }
        map[it.key().toStdString()] = std::move(t);
      }
      if (!err && !map.empty()) {
        out.servers = std::move(map);
        return out;
      }
    }
    // The older layout: one record at the top level, whatever of it can be read.
    std::optional<Error> ignored;
    ReadTokens(obj, out.legacy, ignored);
  }
  return out;
}

}  // namespace detail
}  // namespace quibo::cliconfig
