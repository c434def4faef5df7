#include "engine/recovery.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/status_texts.h"

namespace tolvo::engine {

namespace {

// Drops the stamps older than the window, adds now, and answers whether the storm size is reached.
bool noteInWindow(base::RankedMutex& mu, std::vector<base::BootTime>& stamps, base::BootTime now,
                  int64_t windowMs, size_t storm) {
  std::lock_guard lock(mu);
  std::erase_if(stamps, [&](base::BootTime t) { return now - t > windowMs; });
  stamps.push_back(now);
  return stamps.size() >= storm;
}

}  // namespace

void resetRecoverCounters(app::App& a) {
  a.faceSoftFails = 0;
  a.failoverAttempts = 0;
  a.faceSwitchCount = 0;
  {
    std::lock_guard lock(a.xrayCrashMu);
    a.xrayCrashAt.clear();
  }
  std::lock_guard lock(a.softRecoverMu);
  a.softRecoverAt.clear();
}

bool noteXrayCrashStorm(app::App& a) {
  return noteInWindow(a.xrayCrashMu, a.xrayCrashAt, a.clock->bootNow(), a.timings.crashStormWindowMs,
                      kCrashStormExits);
}

bool noteSoftRecoverStorm(app::App& a) {
  return noteInWindow(a.softRecoverMu, a.softRecoverAt, a.clock->bootNow(), a.timings.softStormWindowMs,
                      kSoftStormRecoveries);
}

bool maybeFallbackTunToProxy(app::App& a) {
  if (a.tunFallbackDone.load()) return false;
  std::lock_guard lock(a.mu);
  if (a.state.Mode != "tun") return false;
  a.state.Mode = "proxy";
  a.state.SysProxy = true;
  a.status = base::kStatusTunToProxy;
  (void)a.saveErr();  // a failed save shows on the status line itself
  a.tunFallbackDone = true;
  return true;
}

}  // namespace tolvo::engine
