// The pick of the next link after a failure: a short parallel TCP timing of the failover
// candidates, a ranking by score, and a smoke test of the best few through a temporary core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failover_order.h"
#include "engine/pick_types.h"
#include "engine/sticky.h"

namespace tolvo::engine {

inline constexpr int64_t kFailoverConnectMs = 1200;
inline constexpr int64_t kFailoverTimingMs = 3500;
inline constexpr size_t kFailoverCandidates = 8;
inline constexpr size_t kFailoverSmokeTests = 3;

// The whole time (name resolution included) of a TCP connect to host:port, at least 1 ms, or -1.
// Resolution and connect together never take longer than limitMs; the connect alone at most 1.2 s.
int64_t tcpMsHostPort(const std::string& host, int64_t port, int64_t limitMs = kFailoverTimingMs);

struct TimedLink {
  std::string raw;
  int64_t ms = -1;
};
// The measured links ranked best first: higher score, then fewer milliseconds plus 10000 per face
// kind. Failed timings are dropped.
std::vector<TimedLink> rankTimed(Sticky& s, const std::vector<TimedLink>& timed);

struct FailoverHooks {
  SmokeFn smoke;    // empty: no smoke tests
  KindTried tried;  // empty: no kind counts as tried
  std::function<void(const std::string& host, const std::string& kind)> onSwitch;
  std::function<void(const std::string& raw)> onSmokeFail;
  // host, port and the time left to the shared deadline; empty: tcpMsHostPort.
  std::function<int64_t(const std::string& host, int64_t port, int64_t limitMs)> timer;
  int64_t timingMs = kFailoverTimingMs;  // the shared deadline of all timings
};

// The next link to switch to and its milliseconds (-1 when it was not measured). Holds the current
// link while the switch hold-off or its sticky time forbids leaving it. Runs in the caller's task
// for a few seconds at most; takes no lock of App.
PickedLink pickFastestOrNext(Sticky& s, const std::vector<std::string>& pool, std::string_view current,
                             const FailoverHooks& hooks);

}  // namespace tolvo::engine
