#pragma once

// The host's network interfaces and the interface report built from them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "protocol/status.h"

namespace quibo::protocol {

// Bits of HostInterface::Flags, in the order their names appear in the flag text.
inline constexpr std::uint32_t InterfaceUp = 1u << 0;
inline constexpr std::uint32_t InterfaceBroadcast = 1u << 1;
inline constexpr std::uint32_t InterfaceLoopback = 1u << 2;
inline constexpr std::uint32_t InterfacePointToPoint = 1u << 3;
inline constexpr std::uint32_t InterfaceMulticast = 1u << 4;
inline constexpr std::uint32_t InterfaceRunning = 1u << 5;

// The platform returned no interface at all; every working host lists at least its loopback.
inline constexpr ErrorSentinel ErrNoInterfaces{"protocol: no network interfaces listed"};

struct HostAddress {
  std::string IP;         // text form without an IPv6 zone: "192.168.1.20", "fe80::1"
  int PrefixLength = -1;  // -1 when the platform does not know the netmask
};

struct HostInterface {
  std::string Name;
  std::uint32_t Flags = 0;  // Interface* bits
  int MTU = 0;
  std::vector<HostAddress> Addresses;
  bool AddressesRead = true;  // false when the addresses could not be read
};

// The names of the set flags joined by "|", "0" when none is set; unknown bits are ignored.
std::string InterfaceFlagsText(std::uint32_t flags);

// "192.168.1.20/24"; the address alone when its prefix length is unknown.
std::string CIDRText(const HostAddress& a);

// The report for the given interfaces: loopback ones left out, the rest in the given order.
ProxyStatusPayload BuildProxyStatusPayload(const std::vector<HostInterface>& interfaces,
                                           std::int64_t unixSeconds);

// The host's interfaces in the order the operating system lists them.
Result<std::vector<HostInterface>> ListHostInterfaces();

}  // namespace quibo::protocol
