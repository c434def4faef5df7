// A fetched subscription made the active one: a new record, or the one with the same address
// renewed, with its pool and its first link chosen.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "subscription/fetch_subscription.h"

namespace tolvo::engine {

struct AdoptedSub {
  std::string id, label;
  // The links of the feed, and the active link the record had before, if it was renewed.
  std::vector<std::string> feed;
  std::string previous;
};

// Stores the bundle fetched for input and saves. Errors: NotFound when the feed has no link that
// parses; otherwise the state could not be saved (the record stays in memory).
base::Result<AdoptedSub> adoptBundle(app::App& a, const std::string& input,
                                     const subscription::SubBundle& bundle);

}  // namespace tolvo::engine
