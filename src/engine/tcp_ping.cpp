#include "engine/tcp_ping.h"

#include <netinet/in.h>

#include <cstring>

#include "base/clock.h"
#include "base/dial.h"
#include "base/resolve.h"

namespace tolvo::engine {
namespace {

// An IPv4-mapped IPv6 address in its 4-byte form, so that it is dialled as IPv4.
bool asIpv4(const base::ResolvedAddress& a, sockaddr_in& out) {
  if (a.family == AF_INET) {
    std::memcpy(&out, &a.addr, sizeof out);
    return true;
  }
  if (a.family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = v6->sin6_port;
  std::memcpy(&out.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
  return true;
}

}  // namespace

int64_t tcpPing(const std::string& host, int64_t port, int64_t budgetMs, int64_t minPlainDialMs) {
  if (budgetMs <= 0) return -1;
  const base::Deadline contextEnd(budgetMs);
  auto resolved = base::resolveHost(host, port, SOCK_STREAM, budgetMs);
  const base::Stopwatch took;
  // Each dial of the two passes may take the whole budget, but never past the context's end.
  auto dialLimit = [&] { return std::min(budgetMs, contextEnd.leftMs()); };

  if (resolved) {
    for (const auto& a : *resolved) {
      sockaddr_in v4{};
      if (!asIpv4(a, v4)) continue;
      if (base::dialWithin(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, dialLimit()))
        return took.elapsedMs();
    }
    for (const auto& a : *resolved) {
      sockaddr_in v4{};
      if (a.family != AF_INET6 || asIpv4(a, v4)) continue;
      if (base::dialWithin(reinterpret_cast<const sockaddr*>(&a.addr), a.len, dialLimit()))
        return took.elapsedMs();
    }
  }

  const int64_t remaining = budgetMs - took.elapsedMs();
  if (remaining < minPlainDialMs) return -1;
  // The last try dials by name within what is left, its own look-up included.
  const base::Deadline plainEnd(remaining);
  auto again = base::resolveHost(host, port, SOCK_STREAM, remaining);
  if (!again) return -1;
  for (const auto& a : *again) {
    const int64_t left = plainEnd.leftMs();
    if (left <= 0) break;
    if (base::dialWithin(reinterpret_cast<const sockaddr*>(&a.addr), a.len, left)) return took.elapsedMs();
  }
  return -1;
}

}  // namespace tolvo::engine
