// The TCP connect time of a server, the latency of every link that is not a sidecar.
#pragma once

#include <cstdint>
#include <string>

namespace tolvo::engine {

// Milliseconds (truncated; 0 under 1 ms) of the first TCP connect to host:port, IPv4 addresses
// before IPv6 ones, or -1. Name resolution is bounded by budgetMs and not counted. When no address
// answered and at least minPlainDialMs of the budget are left, one more dial by name gets the rest.
int64_t tcpPing(const std::string& host, int64_t port, int64_t budgetMs, int64_t minPlainDialMs = 200);

}  // namespace tolvo::engine
