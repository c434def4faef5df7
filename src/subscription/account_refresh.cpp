#include "subscription/account_refresh.h"

#include <mutex>
#include <optional>

#include "subscription/account_state.h"
#include "subscription/account_status.h"
#include "subscription/control_origins.h"

namespace tolvo::subscription {

void refreshAccountQuiet(app::App& a, const ServiceAccess& access, const Notify& notify) {
  std::vector<std::string> origins, keys;
  std::string activeID;
  {
    std::lock_guard lock(a.mu);
    const app::Sub* s = a.state.activeSub();
    keys = accountKeys(s);
    origins = controlOrigins(s ? s->URL : std::string(), a.state, access.pinned.endpoints);
    activeID = a.state.ActiveID;
  }
  if (origins.empty() || keys.empty()) return;

  const std::string deviceID = access.deviceID();
  std::optional<AccountStatus> found;
  for (const std::string& origin : origins) {
    for (const std::string& key : keys) {
      auto st = fetchAccountStatus(origin, key, deviceID, access.pinned);
      if (st && st->OK) {
        found = std::move(st.value());
        break;
      }
    }
    if (found) break;
  }
  if (!found) return;

  std::lock_guard lock(a.mu);
  // A subscription chosen meanwhile has an account of its own; this answer is not about it.
  if (a.state.ActiveID != activeID) return;
  applyAccountStatus(a.state, *found, access.pinned.endpoints);
  // The notice's record is saved together with the account it came from.
  syncExpiryNotice(a.state, access.clock->unixMs() / 1000, notify);
  (void)a.saveErr();  // a failed save shows on the status line itself
}

}  // namespace tolvo::subscription
