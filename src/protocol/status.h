#pragma once

// The network-interface report (TypeProxyStatus) as JSON.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::protocol {

struct ProxyNetworkInterface {
  std::string Name;
  std::string Flags;  // "up|multicast|running", "0" when no flag is set
  int MTU = 0;
  std::vector<std::string> Addresses;  // CIDR texts; written as null when empty
};

struct ProxyStatusPayload {
  std::vector<ProxyNetworkInterface> Interfaces;  // written as null when empty
  std::int64_t Timestamp = 0;                     // Unix seconds
};

// {"interfaces":[{"name":..,"flags":..,"mtu":..,"addresses":[..]}],"timestamp":..}
Result<Bytes> SerializeProxyStatus(const ProxyStatusPayload& p);

}  // namespace quibo::protocol
