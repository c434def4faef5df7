/*
 * Picks the link to move to after a failure. pickFastestOrNext takes up to eight failover
 * candidates, one per dial key, and times a TCP connect to each in parallel tasks under one shared
 * deadline. rankTimed orders the answers by sticky score, and a smoke hook, when given, tests the
 * best few. When nothing is timed or ranked, the plain failover order's first link is returned
 * unmeasured.
 */
#include "engine/failover_pick.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/dial.h"
#include "base/resolve.h"
#include "base/task.h"
#include "base/text.h"
#include "links/endpoint_keys.h"
#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

bool isV4(const base::ResolvedAddress& a) {
  if (a.family == AF_INET) return true;
  if (a.family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
}

}  // namespace

int64_t tcpMsHostPort(const std::string& host, int64_t port, int64_t limitMs) {
  const std::string h = base::trim(host);
  // Bad input costs no time: an empty host, a port outside 1..65535 or no limit answers -1 at
  // once.
  if (h.empty() || port < 1 || port > 65535 || limitMs <= 0) return -1;
  const base::Stopwatch took;
  auto addrs = base::resolveHost(h, port, SOCK_STREAM, limitMs);
  // A name that gives nothing gets one more look-up, as a dial by name would make, in what is left.
  if (!addrs || addrs->empty()) {
    const int64_t left = limitMs - took.elapsedMs();
    if (left <= 0) return -1;
    addrs = base::resolveHost(h, port, SOCK_STREAM, left);
    if (!addrs || addrs->empty()) return -1;
  }
  // The first IPv4 or IPv4-mapped address wins; without one, the first address is dialled.
  const base::ResolvedAddress* pick = &addrs->front();
  for (const auto& a : *addrs)
    if (isV4(a)) {
      pick = &a;
      break;
    }
  // The connect gets what is left of limitMs, but never more than 1200 ms: 3500 ms with 500 spent
  // gives 1200, and 800 left gives 800.
  const int64_t left = std::min(kFailoverConnectMs, limitMs - took.elapsedMs());
  if (!base::dialWithin(reinterpret_cast<const sockaddr*>(&pick->addr), pick->len, left)) return -1;
  return std::max<int64_t>(1, took.elapsedMs());
}

std::vector<TimedLink> rankTimed(Sticky& s, const std::vector<TimedLink>& timed) {
  struct Ranked {
    TimedLink t;
    double score;
    int64_t tie;
  };
  std::vector<Ranked> rs;
  for (const auto& t : timed) {
    if (t.ms < 0) continue;
    const bool udp = links::isSidecarRaw(t.raw);
    rs.push_back({t, nodeScore(s, t.raw, t.ms, false, udp),
                  t.ms + 10000 * static_cast<int64_t>(links::faceKindOfRaw(t.raw))});
  }
  std::stable_sort(rs.begin(), rs.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tie < b.tie;
  });
  std::vector<TimedLink> out;
  for (auto& r : rs) out.push_back(std::move(r.t));
  return out;
}

PickedLink pickFastestOrNext(Sticky& s, const std::vector<std::string>& pool, std::string_view current,
                             const FailoverHooks& hooks) {
  const std::string cur = base::trim(current);
  // While the current link may not be left, it is kept and reported unmeasured.
  if (!cur.empty() && !maySwitchAway(s, cur)) return {cur, -1};

  struct Cand {
    std::string raw;
    links::Node node;
  };
  std::vector<Cand> cands;
  std::set<std::string> dials;
  for (const auto& r : failoverPoolRaws(pool, cur, hooks.tried)) {
    if (cands.size() >= kFailoverCandidates) break;
    if (r == cur) continue;
    auto n = links::parseVless(r);
    // Links that fail to parse, or that dial the same place as an earlier candidate, are skipped.
    if (!n || !dials.insert(links::dialKey(*n)).second) continue;
    cands.push_back({r, std::move(n.value())});
  }
  auto plainFirst = [&]() -> PickedLink {
    auto order = failoverPoolRaws(pool, cur);
    if (!order.empty()) return {order.front(), -1};
    if (!cands.empty()) return {cands.front().raw, -1};
    return {};
  };
  if (cands.empty()) return plainFirst();

  // Every timing shares one deadline; a task still running past it counts as failed, and its late
  // answer lands in state it co-owns, never in this frame.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> ms;
    size_t pending = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->ms.assign(cands.size(), -1);
  shared->pending = cands.size();
  const base::Deadline deadline(hooks.timingMs);
  auto timer = hooks.timer;
  if (!timer)
    timer = [](const std::string& h, int64_t p, int64_t limit) { return tcpMsHostPort(h, p, limit); };
  for (size_t i = 0; i < cands.size(); ++i) {
    base::startTask([shared, i, deadline, timer, host = cands[i].node.Host, port = cands[i].node.Port] {
      const int64_t left = deadline.leftMs();
      const int64_t ms = left > 0 ? timer(host, port, left) : -1;
      std::lock_guard lock(shared->mu);
      // A timing that finishes after the deadline counts as failed even when it connected.
      shared->ms[i] = deadline.passed() ? -1 : ms;
      --shared->pending;
      shared->cv.notify_all();
    });
  }
  std::vector<TimedLink> timed;
  {
    std::unique_lock lock(shared->mu);
    // Waits until every task has answered or the deadline passes; late tasks still hold shared
    // through their own copy.
    shared->cv.wait_until(lock, deadline.at(), [&] { return shared->pending == 0; });
    for (size_t i = 0; i < cands.size(); ++i) timed.push_back({cands[i].raw, shared->ms[i]});
  }

  const auto ranked = rankTimed(s, timed);
  if (ranked.empty()) return plainFirst();

  auto switchTo = [&](const TimedLink& t, int64_t ms) -> PickedLink {
    noteSwitch(s, t.raw);
    if (hooks.onSwitch)
      if (auto c = links::parseVless(cur))
        hooks.onSwitch(base::toLower(base::trim(c->Host)), links::faceKindName(links::faceKindOfRaw(t.raw)));
    return {t.raw, ms};
  };
  if (hooks.smoke) {
    const size_t tests = std::min(kFailoverSmokeTests, ranked.size());
    for (size_t i = 0; i < tests; ++i) {
      auto n = links::parseVless(ranked[i].raw);
      const int64_t ms = n ? hooks.smoke(*n) : -1;
      if (ms >= 0) return switchTo(ranked[i], ms);
      if (hooks.onSmokeFail) hooks.onSmokeFail(ranked[i].raw);
    }
    // If all tested links failed and more were ranked, the next one is taken untested.
    if (ranked.size() > tests) return switchTo(ranked[tests], ranked[tests].ms);
  }
  // Without a smoke hook this is the best-ranked link; with one, it is reached only after every
  // ranked link failed its test.
  return switchTo(ranked.front(), ranked.front().ms);
}

}  // namespace tolvo::engine
