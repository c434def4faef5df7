#include "subscription/expiry_loop.h"

#include <mutex>

namespace tolvo::subscription {

void expiryNotifyLoop(app::App& a, std::stop_token stop, const Notify& notify) {
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(a.mu);
      const std::string kind = a.state.ExpiryNoticeKind;
      const int64_t expire = a.state.ExpiryNoticeExpire;
      syncExpiryNotice(a.state, a.clock->unixMs() / 1000, notify);
      // Only a new record is written: an unchanged state is not sealed again every half hour.
      if (a.state.ExpiryNoticeKind != kind || a.state.ExpiryNoticeExpire != expire)
        (void)a.saveErr();  // a failed save shows on the status line itself
    }
    if (!a.clock->sleepFor(kExpiryCheckMs, stop)) return;
  }
}

}  // namespace tolvo::subscription
