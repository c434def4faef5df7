/*
 * Stops the tunnel when the account blocks it. Each round refreshes the account, asks for a block
 * reason and, when there is one, clears the wish, stops the core under connectMu then mu, and
 * switches the system proxy off. EntitlementWatch carries the last notified reason between rounds.
 */
#include "engine/entitlement.h"

#include <mutex>

#include "base/status_texts.h"
#include "engine/connect.h"
#include "engine/recovery.h"
#include "host/system_proxy.h"
#include "subscription/account_refresh.h"
#include "subscription/account_state.h"

namespace tolvo::engine {

void entitlementRound(app::App& a, EntitlementWatch& w, const subscription::ServiceAccess& access,
                      const subscription::Notify& notify) {
  bool anySub;
  {
    std::lock_guard lock(a.mu);
    anySub = !a.state.Subs.empty();
  }
  if (anySub) subscription::refreshAccountQuiet(a, access, notify);

  // With nothing up or wanted, the remembered reason is cleared, so a later block notifies again.
  if (!a.alive.load() && !a.wantConnected.load()) {
    w.notified.clear();
    return;
  }
  std::string reason;
  {
    std::lock_guard lock(a.mu);
    // Milliseconds become whole seconds: 12999 ms gives 12.
    reason = subscription::connectBlockReason(a.state, a.clock->unixMs() / 1000);
  }
  if (reason.empty()) {
    w.notified.clear();
    return;
  }
  a.wantConnected = false;
  resetRecoverCounters(a);
  {
    std::lock_guard connecting(a.connectMu);
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);  // stopping cannot fail
    a.status = base::kStatusDisconnectedBecause + reason;
  }
  host::switchSystemProxyOff();
  // Later rounds with the same reason still stop the tunnel but do not notify again.
  if (reason != w.notified) {
    notify("TOLVO-VPN", reason);
    w.notified = reason;
  }
}

void entitlementWatchLoop(app::App& a, std::stop_token stop, const subscription::ServiceAccess& access,
                          const subscription::Notify& notify) {
  EntitlementWatch w;
  base::Ticker tick(*a.clock, a.timings.entitlementEveryMs);
  while (tick.wait(stop)) entitlementRound(a, w, access, notify);
}

}  // namespace tolvo::engine
