// Refreshing the active subscription's account from the control plane, silently.
#pragma once

#include "app/app.h"
#include "subscription/expiry_notice.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

// Asks every control origin with every account key, one request at a time and without a lock,
// and stores the first accepted answer if the active subscription is still the same. Reports
// nothing; without an answer the stored account stays as it was.
void refreshAccountQuiet(app::App& a, const ServiceAccess& access = ServiceAccess(),
                         const Notify& notify = desktopNotify());

}  // namespace tolvo::subscription
