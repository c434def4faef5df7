// Racing the candidate URLs of one subscription: a few fetches at a time, the first usable answer
// wins, a device-limit refusal ends the race at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "subscription/fetch.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

// What one candidate's fetch hands to its race.
struct RaceOut {
  SubBundle b;
  std::optional<base::Error> err;  // absent on success
};

struct RaceOptions {
  int64_t deadlineMs = 16'000;
  size_t slots = 4;  // fetches of one race in flight at most
};

// Fetches run on workers started through access.spawn; those still running when the race ends
// finish on their own and their results are dropped. They hold only the race's shared state.
base::Result<SubBundle> raceSubscriptionFetch(const std::vector<std::string>& candidates, SubTransport via,
                                              const ServiceAccess& access, const RaceOptions& opts = {});

}  // namespace tolvo::subscription
