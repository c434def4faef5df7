// A filter run turned into a stored working pool and an active link.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "engine/filter.h"

namespace tolvo::engine {

inline constexpr const char* kNoKeys = "Нет ключей — сначала добавьте подписку";

// The subscription with that id, or null; mu held.
app::Sub* subByIDLocked(app::App& a, const std::string& id);

// The filter for the active subscription, then its fastest pick. keepTunnel: a live tunnel stays
// up (in TUN mode the pool is only re-timed).
base::Status selectFilteredFastestOpts(app::App& a, bool keepTunnel);

struct FilteredPick {
  bool confirmed = false;  // a probe passed; otherwise the pick is a best guess
};
// selectFilteredFastestOpts that also tells how sure its pick is. The filter slot is taken only
// for a filter, and a running filter refuses it at once.
base::Result<FilteredPick> selectFilteredFastest(app::App& a, bool keepTunnel);
// The filter for a newly added subscription; the kept links, stored as its pool.
base::Result<std::vector<std::string>> applyFilteredNodes(app::App& a, const std::string& subID,
                                                          const std::vector<std::string>& feed,
                                                          const std::string& current);
// Times the pool, stores it and chooses its active link.
base::Status applyWorkingPoolPick(app::App& a, const std::vector<std::string>& pool,
                                  const std::string& current, const std::string& subID,
                                  const std::string& label);
// onlyFeed: stores nothing (no pool, pick, status or save) unless the subscription still has this feed.
void applyWorkingPoolPickLat(app::App& a, const std::vector<std::string>& pool, const std::string& current,
                             const std::string& subID, const std::optional<LatencyResults>& results,
                             const std::string& label, bool keepCurrent,
                             const std::vector<std::string>* onlyFeed = nullptr);

}  // namespace tolvo::engine
