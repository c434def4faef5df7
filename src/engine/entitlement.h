// The account's say over the tunnel: a tunnel the account no longer allows is stopped.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "subscription/expiry_notice.h"
#include "subscription/service_access.h"

namespace tolvo::engine {

// What the entitlement loop remembers: the block reason it last notified about.
struct EntitlementWatch {
  std::string notified;
};

// One round: refreshes the account when a subscription exists; when the tunnel is up or wanted
// and the account blocks connecting, unwants and stops it, switches the system proxy off and
// notifies once per reason.
void entitlementRound(app::App& a, EntitlementWatch& w, const subscription::ServiceAccess& access,
                      const subscription::Notify& notify);

// A round every 60 s of a.clock until stop is requested.
void entitlementWatchLoop(app::App& a, std::stop_token stop,
                          const subscription::ServiceAccess& access = subscription::ServiceAccess(),
                          const subscription::Notify& notify = subscription::desktopNotify());

}  // namespace tolvo::engine
