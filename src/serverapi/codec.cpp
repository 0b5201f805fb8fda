/*
 * Turns request records into JSON text and reply bodies into records, without touching the
 * network. A reply decoder passes through decodeObject, which takes the first JSON value from
 * FirstJSONValue, wraps the object in a Reader and lets a small function copy its members into a
 * fresh record. The Reader notes type mismatches in its failure text instead of stopping, and
 * decodeObject checks that text once at the end. DecodeAPIError stands apart: it reads error
 * replies leniently and cannot fail.
 */
#include "serverapi/codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include "base/json_writer.h"
#include "clilog/format.h"
#include "serverapi/detail.h"

namespace quibo::serverapi {
namespace {

// The inner error carries ErrDecodeResponse and %w keeps that sentinel, so callers can test for it
// whatever the text says.
Error decodeErr(const std::string& why) {
  return clilog::Errorf("decode response: %w", Error::New(why, &ErrDecodeResponse));
}

QByteArray toBytes(ByteView b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// Readers of one member of a reply object. A missing or null member leaves the field alone.
struct Reader {
  // Held by reference, so the object must outlive the Reader. decodeObject and List keep it in a
  // named local for that reason.
  const QJsonObject& obj;
  std::string failure;  // the first type mismatch

  // The caller owns slot, and the returned pointer is slot itself or null. Absent and null are
  // treated alike, so neither counts as a mismatch.
  const QJsonValue* member(const char* key, QJsonValue& slot) {
    slot = obj.value(QLatin1String(key));
    if (slot.isUndefined() || slot.isNull()) return nullptr;
    return &slot;
  }
  // Keeps a failure that is already noted. Reading goes on with the next member afterwards, since
  // the field readers return nothing.
  void mismatch(const char* key, const char* want) {
    if (failure.empty()) failure = clilog::Format("member %q is not %s", key, want);
  }

  void Text(const char* key, std::string& out) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isString()) return mismatch(key, "a string");
    out = v.toString().toStdString();
  }
  // Going through the variant avoids a detour over double, which would turn 9007199254740993 into
  // 9007199254740992.
  void Int(const char* key, std::int64_t& out) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isDouble()) return mismatch(key, "a number");
    QVariant var = v.toVariant();
    // Integers stay exact as qint64; anything with a fraction or out of range is refused.
    if (var.typeId() == QMetaType::LongLong) {
      out = var.toLongLong();
      return;
    }
    double d = v.toDouble();
    // The range test must come before the cast, because converting a double outside the int64
    // range is undefined; 9.2e18 lies just below 2^63, about 9.223e18. The cast back then finds
    // fractions: 1.5 becomes 1, which differs, so it is refused.
    if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
      out = static_cast<std::int64_t>(d);
      return;
    }
    mismatch(key, "an integer");
  }
  void Bool(const char* key, bool& out) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isBool()) return mismatch(key, "a boolean");
    out = v.toBool();
  }
  // A text that does not parse is noted with the parser's own message, and out keeps its former
  // value.
  void TimeField(const char* key, std::optional<Time>& out) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isString()) return mismatch(key, "an RFC 3339 time");
    auto t = ParseRFC3339(v.toString().toStdString());
    if (!t) {
      if (failure.empty()) failure = clilog::Format("member %q: %s", key, t.error().Message());
      return;
    }
    out = *t;
  }
  // The elements are gathered in a local list, so a bad one leaves out as it was. A null element
  // is refused here, while List accepts it. An empty array does replace out.
  void TextList(const char* key, std::vector<std::string>& out) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isArray()) return mismatch(key, "an array");
    std::vector<std::string> list;
    for (const auto& e : v.toArray()) {
      if (!e.isString()) return mismatch(key, "an array of strings");
      list.push_back(e.toString().toStdString());
    }
    out = std::move(list);
  }
  // A list of objects, each read by fn.
  template <typename T, typename Fn>
  void List(const char* key, std::vector<T>& out, Fn fn) {
    QJsonValue v;
    if (!member(key, v)) return;
    if (!v.isArray()) return mismatch(key, "an array");
    std::vector<T> list;
    for (const auto& e : v.toArray()) {
      // A null element becomes a default record rather than being skipped, so the list has as many
      // entries as the array.
      if (e.isNull()) {
        list.emplace_back();
        continue;
      }
      if (!e.isObject()) return mismatch(key, "an array of objects");
      T item;
      const QJsonObject o = e.toObject();
      // Each element gets a Reader with its own failure text, so a mismatch inside this element
      // can be told apart and ends the loop. out is assigned only after the last element, so it
      // never holds a partial list.
      Reader r{o, {}};
      fn(r, item);
      if (!r.failure.empty()) {
        failure = r.failure;
        return;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
  }
};

void readOrg(Reader& r, Org& o) {
  r.Text("id", o.ID);
  r.Text("name", o.Name);
  r.Text("tier", o.Tier);
  r.Text("billing_email", o.BillingEmail);
  r.TimeField("created_at", o.CreatedAt);
}

void readDeployment(Reader& r, Deployment& d) {
  r.Text("id", d.ID);
  r.Text("tenant_id", d.TenantID);
  // The wire name differs from the field: the reply's "label" is stored as Name.
  r.Text("label", d.Name);
  r.Text("status", d.Status);
  r.Text("paired_side", d.PairedSide);
  r.Text("tier", d.Tier);
  r.TimeField("created_at", d.CreatedAt);
  r.TextList("access_team_names", d.AccessTeamNames);
}

void readMembership(Reader& r, Membership& m) {
  r.Text("org_id", m.OrgID);
  r.Text("tenant_id", m.TenantID);
  r.Text("team_id", m.TeamID);
  r.Text("role", m.Role);
}

void readAsset(Reader& r, AssetBrief& a) {
  r.Text("id", a.ID);
  r.Text("label", a.Label);
  r.Text("kind", a.Kind);
}

// Decodes body into a T through fn, which reads the top-level object.
template <typename T, typename Fn>
Result<T> decodeObject(ByteView body, Fn fn) {
  // Three outcomes are nested here: a failed Result for bad JSON, an empty optional for a blank
  // body, and a value that may itself be null. The last two both give the default record.
  auto v = detail::FirstJSONValue(toBytes(body));
  if (!v) return v.error();
  T out{};
  if (!v->has_value() || (*v)->isNull()) return out;
  if (!(*v)->isObject()) return decodeErr("reply is not a JSON object");
  const QJsonObject o = (*v)->toObject();
  Reader r{o, {}};
  fn(r, out);
  // One mismatch anywhere discards the whole record, including the members that were read
  // correctly.
  if (!r.failure.empty()) return decodeErr(r.failure);
  return out;
}

}  // namespace

namespace detail {

// Qt refuses text after the document, so a body such as {"id":"a"} x is parsed twice: the first
// pass reports GarbageAtEnd with the offset where the extra text begins, and the second parses
// only the part before it.
Result<std::optional<QJsonValue>> FirstJSONValue(const QByteArray& body) {
  // Must precede the parse, which would report an empty body as an error.
  if (body.trimmed().isEmpty()) return std::optional<QJsonValue>{};
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
  if (perr.error == QJsonParseError::GarbageAtEnd && perr.offset > 0) {
    doc = QJsonDocument::fromJson(body.left(perr.offset), &perr);
  }
  if (perr.error != QJsonParseError::NoError) {
    // A top-level scalar is not a document for Qt; "null" is the one that reads as nothing.
    if (body.trimmed() == "null") return std::optional<QJsonValue>{QJsonValue()};
    return decodeErr(clilog::Format("%s at offset %d", perr.errorString().toStdString(),
                                    static_cast<int>(perr.offset)));
  }
  // A document that parsed is an object or an array. Arrays are passed on as well, and
  // decodeObject then refuses them as not being an object.
  if (doc.isObject()) return std::optional<QJsonValue>{QJsonValue(doc.object())};
  return std::optional<QJsonValue>{QJsonValue(doc.array())};
}

}  // namespace detail

// Both members are written even when empty, unlike in EncodeExchangeRequest.
Result<std::string> EncodeLoginInitRequest(const LoginInitRequest& r) {
  JsonWriter w;
  w.BeginObject().StringField("redirect_uri", r.RedirectURI).StringField("state", r.State).EndObject();
  return w.Finish();
}

// Empty fields are left out entirely, so the server sees only the members that the chosen sign-in
// path filled in. A field that must reach it needs a value before this call.
Result<std::string> EncodeExchangeRequest(const ExchangeRequest& r) {
  JsonWriter w;
  w.BeginObject()
      .StringFieldOmitEmpty("code", r.Code)
      .StringFieldOmitEmpty("state", r.State)
      .StringFieldOmitEmpty("pickup", r.Pickup)
      .StringFieldOmitEmpty("factor", r.Factor)
      .StringFieldOmitEmpty("credential", r.Credential)
      .StringFieldOmitEmpty("user_agent", r.UserAgent)
      .EndObject();
  return w.Finish();
}

Result<std::string> EncodeExchangePasteRequest(const ExchangePasteRequest& r) {
  JsonWriter w;
  w.BeginObject().StringField("code", r.Code).EndObject();
  return w.Finish();
}

Result<std::string> EncodeRefreshRequest(const RefreshRequest& r) {
  JsonWriter w;
  w.BeginObject().StringField("refresh_token", r.RefreshToken).EndObject();
  return w.Finish();
}

// No member is required: one that is missing leaves its field at the default, and the decode still
// succeeds.
Result<LoginInitResponse> DecodeLoginInitResponse(ByteView body) {
  return decodeObject<LoginInitResponse>(body, [](Reader& r, LoginInitResponse& o) {
    r.Text("browser_url", o.BrowserURL);
    r.Text("paste_url", o.PasteURL);
    r.Text("poll_handle", o.PollHandle);
    r.TimeField("expires_at", o.ExpiresAt);
  });
}

Result<TokenPair> DecodeTokenPair(ByteView body) {
  return decodeObject<TokenPair>(body, [](Reader& r, TokenPair& o) {
    r.Text("access_token", o.AccessToken);
    // The expiry has to be a JSON number; a quoted "1700000000" is a mismatch and fails the whole
    // pair.
    r.Int("access_token_expires_at", o.AccessTokenExpiresAt);
    r.Text("refresh_token", o.RefreshToken);
    r.Int("refresh_token_expires_at", o.RefreshTokenExpiresAt);
    r.Text("user_id", o.UserID);
    r.Text("email", o.Email);
  });
}

Result<MeResponse> DecodeMeResponse(ByteView body) {
  return decodeObject<MeResponse>(body, [](Reader& r, MeResponse& o) {
    r.Text("user_id", o.UserID);
    r.Text("email", o.Email);
    r.Text("display_name", o.DisplayName);
    // A mismatch within one membership fails the entire reply, not just that entry.
    r.List("memberships", o.Memberships, readMembership);
  });
}

// The record is the vector itself, so {} gives an empty list, while a bare top-level array is
// refused because the list must sit under "orgs".
Result<std::vector<Org>> DecodeOrgList(ByteView body) {
  return decodeObject<std::vector<Org>>(
      body, [](Reader& r, std::vector<Org>& o) { r.List("orgs", o, readOrg); });
}

Result<std::vector<Deployment>> DecodeDeploymentList(ByteView body) {
  return decodeObject<std::vector<Deployment>>(
      body, [](Reader& r, std::vector<Deployment>& o) { r.List("deployments", o, readDeployment); });
}

// The hex members are taken as plain texts; their digits and length are not examined here.
Result<ConnectionInfo> DecodeConnectionInfo(ByteView body) {
  return decodeObject<ConnectionInfo>(body, [](Reader& r, ConnectionInfo& o) {
    r.Text("server_address", o.ServerAddress);
    r.Text("session_id_hex", o.SessionIDHex);
    r.Text("api_key_hex", o.APIKeyHex);
  });
}

Result<std::vector<AssetBrief>> DecodeAssetList(ByteView body) {
  return decodeObject<std::vector<AssetBrief>>(
      body, [](Reader& r, std::vector<AssetBrief>& o) { r.List("assets", o, readAsset); });
}

// The counts go through Int, so 12 is accepted while 12.5 or "12" fails the result.
Result<SDImportResult> DecodeSDImportResult(ByteView body) {
  return decodeObject<SDImportResult>(body, [](Reader& r, SDImportResult& o) {
    r.Text("asset_id", o.AssetID);
    r.Int("records", o.Records);
    r.Int("imported", o.Imported);
    r.Int("skipped", o.Skipped);
    r.Bool("truncated", o.Truncated);
  });
}

// Whatever the body holds, the status, endpoint and kept bytes are filled in first; the parsing
// below only adds a message and a server code when it recognises them.
APIError DecodeAPIError(int code, std::string endpoint, ByteView body) {
  APIError e;
  e.Code = code;
  e.Endpoint = std::move(endpoint);
  // The cut comes before the parse. A JSON object of 5000 bytes therefore loses its end, does not
  // parse, and leaves Message empty, so APIError::Error shows the start of the body instead.
  ByteView kept = body.first(std::min(body.size(), kMaxErrorBody));
  e.Body.assign(reinterpret_cast<const char*>(kept.data()), kept.size());

  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(toBytes(kept), &perr);
  // Unlike FirstJSONValue, text after the object is not tolerated here; such a body is kept only
  // as raw bytes.
  if (perr.error != QJsonParseError::NoError || !doc.isObject()) return e;
  const QJsonObject o = doc.object();

  // Nested form: {"error": {"code": "...", "message": "..."}}.
  const QJsonValue nested = o.value(QLatin1String("error"));
  if (nested.isObject()) {
    const QJsonObject n = nested.toObject();
    const QJsonValue c = n.value(QLatin1String("code"));
    const QJsonValue m = n.value(QLatin1String("message"));
    // A member of another type rules out the nested form: {"code": 42, "message": "x"} yields
    // neither code nor message.
    const bool textual = (c.isString() || c.isUndefined() || c.isNull()) &&
                         (m.isString() || m.isUndefined() || m.isNull());
    if (textual) {
      std::string sc = c.toString().toStdString();
      std::string msg = m.toString().toStdString();
      // One non-empty text is enough. If both are empty the flat form is tried, but since "error"
      // is an object there, errorOK is false and no message is taken.
      if (!sc.empty() || !msg.empty()) {
        e.ServerCode = std::move(sc);
        e.Message = std::move(msg);
        return e;
      }
    }
  }
  // Flat form: {"message": "...", "error": "..."}; both must be texts (or absent).
  const QJsonValue m = o.value(QLatin1String("message"));
  const bool messageOK = m.isString() || m.isUndefined() || m.isNull();
  const bool errorOK = nested.isString() || nested.isUndefined() || nested.isNull();
  if (messageOK && errorOK) {
    std::string msg = m.toString().toStdString();
    // "message" wins and "error" is the fallback: {"message": "", "error": "denied"} gives
    // "denied". ServerCode stays empty in this form.
    e.Message = msg.empty() ? nested.toString().toStdString() : msg;
  }
  return e;
}

}  // namespace quibo::serverapi
