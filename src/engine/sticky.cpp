/*
 * Keeps the switch memory behind failover ranking: rememberSticky and noteSwitch write the sticky
 * link and times under s.mu, while maySwitchAway and nodeScore read them. Each reads the clock
 * before taking the lock and compares differences with the two hold constants.
 */
#include "engine/sticky.h"

#include <algorithm>

#include "base/text.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

// Whether raw is the sticky link and still within its hold; expects s.mu held.
bool stickyHeld(const Sticky& s, const std::string& raw, base::BootTime now) {
  return !s.raw.empty() && raw == s.raw && now - s.stickyAt < kStickyHoldMs;
}

}  // namespace

void rememberSticky(Sticky& s, std::string_view raw) {
  std::string t = base::trim(raw);
  if (t.empty()) return;
  const base::BootTime now = s.clock().bootNow();
  std::lock_guard lock(s.mu);
  s.raw = std::move(t);
  s.stickyAt = now;
}

void noteSwitch(Sticky& s, std::string_view raw) {
  const base::BootTime now = s.clock().bootNow();
  {
    std::lock_guard lock(s.mu);
    s.lastSwitchAt = now;
  }
  rememberSticky(s, raw);
}

bool maySwitchAway(Sticky& s, std::string_view raw) {
  const base::BootTime now = s.clock().bootNow();
  const std::string t(raw);
  std::lock_guard lock(s.mu);
  // A switch less than 20 s ago blocks every switch, whatever raw is.
  if (now - s.lastSwitchAt < kSwitchHoldOffMs) return false;
  if (stickyHeld(s, t, now)) return false;
  return true;
}

double nodeScore(Sticky& s, std::string_view raw, int64_t ms, bool dead, bool udp) {
  if (dead) return -1000;
  double base = 0.10;
  if (links::isHy2URI(raw))
    base = 0.15;
  else if (links::isAwgURI(raw))
    base = 0.05;
  const double m = ms > 0 ? static_cast<double>(ms) : 800.0;
  // 150 ms gives 1000/200 = 5; an unmeasured link counts as 800 ms, about 1.18; under 75 ms the
  // cap of 8 applies.
  const double latency = std::clamp(1000.0 / (m + 50.0), 0.05, 8.0);
  const double adjust = udp ? 0.05 : 0.15;
  double bonus = 0;
  {
    const base::BootTime now = s.clock().bootNow();
    const std::string t(raw);
    std::lock_guard lock(s.mu);
    if (stickyHeld(s, t, now)) bonus = 0.25;
  }
  // A held hy2 link at 150 ms over UDP scores 0.15 + (5 + 2 - 0.05) + 0.25 = 7.35.
  return base + (latency + 2 - adjust) + bonus;
}

}  // namespace tolvo::engine
