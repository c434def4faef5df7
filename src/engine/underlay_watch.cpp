/*
 * Watches the network identity and restarts the tunnel once a change is confirmed. underlayRound
 * steps UnderlayWatch through its states: a first differing reading sets confirming and shortens
 * the next wait, and the next round reads again before it may reconnect. reconnectAfterChange
 * reads the pool under mu, then leaves the fastest-link pick to requestConnect's prepare step.
 */
#include "engine/underlay_watch.h"

#include <mutex>
#include <vector>

#include "base/status_texts.h"
#include "base/url.h"
#include "engine/connect_request.h"
#include "engine/fastest.h"

namespace tolvo::engine {

namespace {

void reconnectAfterChange(app::App& a, UnderlayWatch& w, base::BootTime now) {
  std::vector<std::string> pool;
  {
    // Parsed before mu is taken; without a hostname the status just lacks it.
    const auto web = base::parseURL(a.probeTargets.webProbeURL);
    std::lock_guard lock(a.mu);
    a.status = base::kStatusNetworkChangedVia + (web ? web->hostname : std::string()) + "…";
    if (const app::Sub* s = a.state.activeSub()) pool = s->workingNodes();
  }
  // A failed reconnect shows its own status; the health loop tries again.
  (void)requestConnect(a, {.stick = true, .forceRestart = true, .chooseAfresh = true, .prepare = [&] {
                             // Latencies measured on the old network say little; links that fail
                             // here are not marked dead.
                             if (!pool.empty())
                               if (auto st = pickFastestAmongOpts(a, pool, false); !st)
                                 a.setStatus(base::kStatusNetworkChangedFailed + app::shortErr(st.error()));
                             a.lastReconnectAt = now;
                             return true;
                           }});
  // Set whether or not the connect succeeded, so a failed attempt still waits out the gap.
  w.lastReconnect = now;
}

}  // namespace

int64_t underlayRound(app::App& a, UnderlayWatch& w, const UnderlayReader& identity) {
  const auto& t = a.timings;
  if (w.confirming) {
    w.confirming = false;
    const std::string second = identity();
    // An empty second reading, or a return to the accepted identity, ends the check without
    // reconnecting.
    if (second.empty() || second == w.accepted) return t.underlayEveryMs;  // the change passed
    const base::BootTime now = a.clock->bootNow();
    const bool gapPassed = now - w.lastReconnect >= t.underlayReconnectGapMs;
    const bool settled = now - a.connectedAtBoot.load() >= t.underlaySettleMs;
    // A disconnect during the second look leaves nothing to restart.
    if (gapPassed && settled && a.alive.load() && a.wantConnected.load()) reconnectAfterChange(a, w, now);
    // Accepted even when no reconnect ran, so the same identity is not confirmed again.
    w.accepted = second;
    return t.underlayEveryMs;
  }
  if (!a.alive.load() || !a.wantConnected.load()) {
    // Cleared while down, so the first reading after a connect is only taken in, not treated as a
    // change.
    w.accepted.clear();
    return t.underlayEveryMs;
  }
  if (a.recovering.load() || a.clock->bootNow() < a.stormPauseUntil.load()) return t.underlayEveryMs;
  const std::string id = identity();
  if (id.empty() || id == w.accepted) return t.underlayEveryMs;
  if (w.accepted.empty()) {
    w.accepted = id;
    return t.underlayEveryMs;
  }
  w.confirming = true;
  return t.underlayConfirmMs;
}

void underlayWatchLoop(app::App& a, std::stop_token stop, const UnderlayReader& identity) {
  UnderlayWatch w;
  int64_t wait = a.timings.underlayEveryMs;
  while (a.clock->sleepFor(wait, stop)) wait = underlayRound(a, w, identity);
}

}  // namespace tolvo::engine
