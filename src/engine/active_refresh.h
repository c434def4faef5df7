// Keeping the active subscription fresh: its links, pool, active link, label and metadata.
#pragma once

#include <cstdint>
#include <stop_token>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// Fetches the active subscription and applies it. reconnect: a changed server behind the active
// link restarts the tunnel; announce: the status says why first. Success at once, doing nothing,
// when another refresh runs.
base::Status refreshActiveOpts(app::App& a, bool announce, bool reconnect);

inline constexpr int64_t kAutoRefreshEveryMs = 90'000;

// Every 90 s of a.clock while the tunnel is up and auto_refresh is on: refreshActiveOpts with
// announce and reconnect. Runs until stop is requested.
void autoRefreshLoop(app::App& a, std::stop_token stop);

}  // namespace tolvo::engine
