// Latency of share links: measuring them (a TCP connect, or the smoke test for the UDP sidecars),
// and the persisted cache keyed by server face, so that a measurement survives restarts and counts
// for every link of that face.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace tolvo::engine {

// host|port|type|security of a link that parses (lower-cased, with their defaults); else empty,
// and such a link is never cached. The user id is left out: users of one face share an entry.
std::string latencyFaceKeyRaw(std::string_view raw);

// Measures every distinct link, at most a.timings.measureWorkers at once, and writes every result
// to the cache (-1 marks the face dead). Never writes latMs. Takes mu once at its end.
// deadline (on a.clock): no link is started once it has passed; the links left over get no
// entry and no cache write, since nothing is known of them.
std::map<std::string, int64_t> measureLatencies(app::App& a, const std::vector<std::string>& links,
                                                std::optional<base::BootTime> deadline = std::nullopt);

void putLatCacheLocked(app::App& a, std::string_view raw, int64_t ms);
void putLatCache(app::App& a, std::string_view raw, int64_t ms);
// The cached value, only for a fresh entry.
std::optional<int64_t> getLatCacheLocked(app::App& a, std::string_view raw);
std::optional<int64_t> getLatCache(app::App& a, std::string_view raw);

// Deletes the entries of the Hysteria2 and AmneziaWG links among links, so they are measured afresh.
void clearSidecarLatCacheLocked(app::App& a, const std::vector<std::string>& links);

struct CachedBest {
  std::string raw;
  int64_t ms = 0;
};
// The fastest link with a fresh, non-negative entry, when at least half of the links (rounded up)
// have fresh entries. Takes mu once per link.
std::optional<CachedBest> bestFromLatCache(app::App& a, const std::vector<std::string>& links);

// Fills latMs from the cache for the active subscription's working links. Takes mu.
void hydrateLatMsFromCache(app::App& a);

// The link's face has a fresh negative entry.
bool isFaceDeadCachedLocked(app::App& a, std::string_view raw);

}  // namespace tolvo::engine
