// Sticky choice and switch hold-off: a link just chosen gets time to prove itself, and failover
// switches follow each other no faster than a fixed hold-off, so the tunnel does not flap.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tolvo::engine {

inline constexpr int64_t kSwitchHoldOffMs = 20'000;
inline constexpr int64_t kStickyHoldMs = 45'000;

// The memory of the last switch. One per engine; in memory only, empty at start.
struct Sticky {
  explicit Sticky(base::Clock& clock) : clock(&clock) {}

  base::Clock* clock;
  std::mutex mu;             // leaf: the three values below are read and written together
  std::string raw;           // the link most recently switched to
  int64_t stickyAt = 0;      // Unix ms when it was chosen; 0 never
  int64_t lastSwitchAt = 0;  // Unix ms of the last switch; 0 never
};

// A blank link is never remembered.
void rememberSticky(Sticky& s, std::string_view raw);
// Starts the hold-off even for a blank link.
void noteSwitch(Sticky& s, std::string_view raw);
bool maySwitchAway(Sticky& s, std::string_view raw);

// The failover ranking score, higher is better: protocol, latency (capped), transport and a bonus
// for the freshly chosen link.
double nodeScore(Sticky& s, std::string_view raw, int64_t ms, bool dead, bool udp);

}  // namespace tolvo::engine
