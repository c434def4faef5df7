// Keeping the active subscription's working pool clean while the client runs: dead links leave it,
// the protocol options prune it, and it is re-timed in the background at most every five minutes.
#pragma once

#include <string>

#include "app/app.h"

namespace tolvo::engine {

inline constexpr int64_t kPoolRefreshEveryMs = 300'000;

// A fresh negative cache entry, or a negative latMs value while its face's measurement is fresh
// (latMs keeps no time of its own, so its dead mark ages out with the cache).
bool isDeadLinkLocked(app::App& a, const std::string& raw);
// Drops dead links (a fresh negative cache entry or a negative latMs value) from the active pool.
void pruneDeadFromFilteredLocked(app::App& a);
// Re-applies allow_udp and allow_tcp to the active pool.
void prunePoolByProtoLocked(app::App& a);
// Marks the link dead in latMs and the latency cache, then prunes. An empty link is ignored.
void markFaceDeadLocked(app::App& a, const std::string& raw);
// Starts a background re-measurement of the active pool when one is due. Called without mu.
void maybeRefreshWorkingPoolTCP(app::App& a);

}  // namespace tolvo::engine
