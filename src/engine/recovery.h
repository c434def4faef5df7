// The recovery bookkeeping that the core watcher and the health loop share: their counters, the
// two storm windows and the one TUN-to-proxy fall-back of a run.
#pragma once

#include <cstdint>

#include "app/app.h"

namespace tolvo::engine {

// Within a.timings.crashStormWindowMs and softStormWindowMs.
inline constexpr size_t kCrashStormExits = 5;
inline constexpr size_t kSoftStormRecoveries = 4;

// Zeroes the failure counters and both storm windows; the last switch time and a storm pause stay.
// Takes the two window locks alone, so the caller holds no lock.
void resetRecoverCounters(app::App& a);
// Records a core exit now; true when it makes 5 within 90 s.
bool noteXrayCrashStorm(app::App& a);
// Records a soft recovery now; true when it makes 4 within 300 s.
bool noteSoftRecoverStorm(app::App& a);
// Once per run: a TUN-mode state switches to proxy mode with the system proxy on. Takes mu.
bool maybeFallbackTunToProxy(app::App& a);

}  // namespace tolvo::engine
