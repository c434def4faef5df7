#include "subscription/expiry_loop.h"

#include <mutex>

namespace tolvo::subscription {

void expiryNotifyLoop(app::App& a, std::stop_token stop, const Notify& notify) {
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(a.mu);
      syncExpiryNotice(a.state, a.clock->nowMs() / 1000, notify);
      (void)a.saveErr();
    }
    if (!a.clock->sleepFor(kExpiryCheckMs, stop)) return;
  }
}

}  // namespace tolvo::subscription
