// The background check of the expiry notices.
#pragma once

#include <cstdint>
#include <stop_token>

#include "app/app.h"
#include "subscription/expiry_notice.h"

namespace tolvo::subscription {

inline constexpr int64_t kExpiryCheckMs = 1'800'000;

// Checks at once, then every 30 minutes of a.clock, until stop is requested.
void expiryNotifyLoop(app::App& a, std::stop_token stop, const Notify& notify = desktopNotify());

}  // namespace tolvo::subscription
