/*
 * Writes the interface list and its timestamp as one JSON object, with an address array nested in
 * each interface object. Each key is followed by exactly one value, null or array, and FinishBytes
 * hands back the text or the error.
 */
#include "protocol/status.h"

#include "base/json_writer.h"

namespace quibo::protocol {

Result<Bytes> SerializeProxyStatus(const ProxyStatusPayload& p) {
  JsonWriter w;
  w.BeginObject().Key("interfaces");
  if (p.Interfaces.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ProxyNetworkInterface& i : p.Interfaces) {
      w.BeginObject().StringField("name", i.Name).StringField("flags", i.Flags);
      w.IntField("mtu", i.MTU).Key("addresses");
      if (i.Addresses.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const std::string& a : i.Addresses) w.String(a);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.IntField("timestamp", p.Timestamp).EndObject();
  return w.FinishBytes();
}

}  // namespace quibo::protocol
