/*
 * Reads the system's interfaces through getifaddrs into NetInterface records and derives two texts
 * from them: a one-word label and an identity string of every usable IPv4 address. Both share the
 * same filters. usableIPv4 drops loopback and link-local addresses and unwraps IPv4-mapped IPv6
 * ones. The prefix tables always skip tunnels, and skip containers and bridges only for the label.
 * The ...Of functions work on a list they are given; the plain ones list the system first and give
 * empty when the listing fails.
 */
#include "host/underlay.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/text.h"

namespace tolvo::host {
namespace {

// Matched as prefixes of the lowercased name, so "tun0" and "wg-home" both count; these interfaces
// are left out of both the label and the identity.
constexpr const char* kTunnelPrefixes[] = {"tolvo", "tun", "wintun", "utun", "wg", "tailscale"};
// Containers and bridges carry addresses but are not the network the user is on.
constexpr const char* kLabelOnlyPrefixes[] = {"docker", "br-", "veth"};

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// N is deduced from the array, so each prefix table is passed whole without a separate count.
template <size_t N>
bool hasPrefix(const std::string& lowerName, const char* const (&prefixes)[N]) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](const char* p) { return startsWith(lowerName, p); });
}

// The usable IPv4 address in addr (an IPv4-mapped IPv6 address counts as its IPv4 address).
std::optional<std::string> usableIPv4(const InterfaceAddress& addr) {
  std::string v4;
  if (addr.family == AF_INET && addr.bytes.size() == 4) {
    v4 = addr.bytes;
  } else if (addr.family == AF_INET6 && addr.bytes.size() == 16) {
    // An IPv4-mapped address is ten zero bytes, then two 0xff bytes, then the four IPv4 bytes; any
    // other AF_INET6 address is not counted.
    static const std::string kMapped = std::string(10, '\0') + "\xff\xff";
    if (addr.bytes.compare(0, 12, kMapped) != 0) return std::nullopt;
    v4 = addr.bytes.substr(12);
  } else {
    return std::nullopt;
  }
  const auto b0 = static_cast<unsigned char>(v4[0]), b1 = static_cast<unsigned char>(v4[1]);
  if (b0 == 127) return std::nullopt;               // loopback
  if (b0 == 169 && b1 == 254) return std::nullopt;  // link-local
  return v4;
}

std::string dotted(const std::string& v4) {
  std::string out;
  for (size_t i = 0; i < v4.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(static_cast<unsigned char>(v4[i]));
  }
  return out;
}

bool hasUsable(const NetInterface& iface) {
  return std::any_of(iface.addresses.begin(), iface.addresses.end(),
                     [](const InterfaceAddress& a) { return usableIPv4(a).has_value(); });
}

}  // namespace

std::optional<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // getifaddrs gives one record per address, so a name appears several times; index maps each
    // name to its slot in out, keeping first-seen order and merging the records.
    auto [it, fresh] = index.try_emplace(ifa->ifa_name, out.size());
    if (fresh) out.push_back({.name = ifa->ifa_name});
    NetInterface& iface = out[it->second];
    // Flags are ORed across the records of one name, so a single record carrying IFF_UP marks the
    // interface up.
    iface.up = iface.up || (ifa->ifa_flags & IFF_UP);
    iface.loopback = iface.loopback || (ifa->ifa_flags & IFF_LOOPBACK);
    // A record without an address still creates the entry and adds its flags.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      iface.addresses.push_back({AF_INET, std::string(reinterpret_cast<const char*>(&sin->sin_addr), 4)});
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      iface.addresses.push_back({AF_INET6, std::string(reinterpret_cast<const char*>(&sin6->sin6_addr), 16)});
    }
  }
  ::freeifaddrs(head);
  return out;
}

std::string underlayLabelOf(const std::vector<NetInterface>& ifaces) {
  bool wifi = false, ethernet = false, other = false;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    const std::string name = base::toLower(iface.name);
    if (hasPrefix(name, kTunnelPrefixes) || hasPrefix(name, kLabelOnlyPrefixes)) continue;
    if (!hasUsable(iface)) continue;
    // Precedence comes from the returns below: any Wi-Fi name wins over Ethernet, which wins over
    // any other name; e.g. eth0 and wlan0 both up and addressed give "Wi‑Fi".
    if (startsWith(name, "wl") || startsWith(name, "wifi") || name.find("wi-fi") != std::string::npos)
      wifi = true;
    else if (startsWith(name, "en") || startsWith(name, "eth") || startsWith(name, "em"))
      ethernet = true;
    else
      other = true;
  }
  if (wifi) return "Wi\u2011Fi";
  if (ethernet) return "Ethernet";
  if (other) return "сеть";
  return {};
}

std::string underlayIdentityOf(const std::vector<NetInterface>& ifaces) {
  std::vector<std::string> entries;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    const std::string name = base::toLower(iface.name);
    // Unlike the label, docker, br- and veth interfaces stay in the identity, so a container
    // network coming up also changes it.
    if (hasPrefix(name, kTunnelPrefixes)) continue;
    for (const auto& addr : iface.addresses)
      if (auto v4 = usableIPv4(addr)) entries.push_back(name + "=" + dotted(*v4));
  }
  std::sort(entries.begin(), entries.end());
  return base::join(entries, ",");
}

std::string underlayLabel() {
  auto ifaces = listInterfaces();
  return ifaces ? underlayLabelOf(*ifaces) : std::string{};
}

std::string underlayIdentity() {
  auto ifaces = listInterfaces();
  return ifaces ? underlayIdentityOf(*ifaces) : std::string{};
}

}  // namespace tolvo::host
