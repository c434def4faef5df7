// The physical network under the tunnel: a one-word label for the window and an identity text
// that changes whenever the machine's usable IPv4 addresses change.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvo::host {

struct InterfaceAddress {
  int family = 0;     // AF_INET or AF_INET6; anything else is never usable
  std::string bytes;  // 4 or 16 address bytes in network order
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The system's interfaces with their flags and addresses; nothing when the listing fails.
std::optional<std::vector<NetInterface>> listInterfaces();

// "Wi‑Fi", "Ethernet", "сеть" or empty, from the given interfaces.
std::string underlayLabelOf(const std::vector<NetInterface>& ifaces);
// Sorted "name=a.b.c.d" pairs joined by ",", or empty, from the given interfaces.
std::string underlayIdentityOf(const std::vector<NetInterface>& ifaces);

std::string underlayLabel();
std::string underlayIdentity();

}  // namespace tolvo::host
