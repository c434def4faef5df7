// Sticky choice and switch hold-off: a link just chosen gets time to prove itself, and failover
// switches follow each other no faster than a fixed hold-off, so the tunnel does not flap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/sticky_memory.h"

namespace tolvo::engine {

inline constexpr int64_t kSwitchHoldOffMs = 20'000;
inline constexpr int64_t kStickyHoldMs = 45'000;

// The memory of the last switch: App holds one, in memory only, empty at start.
using Sticky = app::StickyMemory;

// A blank link is never remembered.
void rememberSticky(Sticky& s, std::string_view raw);
// Starts the hold-off even for a blank link.
void noteSwitch(Sticky& s, std::string_view raw);
bool maySwitchAway(Sticky& s, std::string_view raw);

// The failover ranking score, higher is better: protocol, latency (capped), transport and a bonus
// for the freshly chosen link.
double nodeScore(Sticky& s, std::string_view raw, int64_t ms, bool dead, bool udp);

}  // namespace tolvo::engine
