// A filter run turned into a stored working pool and an active link.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

using LatencyResults = std::map<std::string, int64_t>;

// The filter for the active subscription, then its fastest pick. keepTunnel: a live tunnel stays
// up (in TUN mode the pool is only re-timed).
base::Status selectFilteredFastestOpts(app::App& a, bool keepTunnel);
// The filter for a newly added subscription; the kept links, stored as its pool.
base::Result<std::vector<std::string>> applyFilteredNodes(app::App& a, const std::string& subID,
                                                          const std::vector<std::string>& feed,
                                                          const std::string& current);
// Times the pool, stores it and chooses its active link.
base::Status applyWorkingPoolPick(app::App& a, const std::vector<std::string>& pool,
                                  const std::string& current, const std::string& subID,
                                  const std::string& label);
void applyWorkingPoolPickLat(app::App& a, const std::vector<std::string>& pool, const std::string& current,
                             const std::string& subID, const std::optional<LatencyResults>& results,
                             const std::string& label, bool keepCurrent);

}  // namespace tolvo::engine
