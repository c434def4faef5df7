// Which control-plane origins a one-key login tries, in order, and the process-wide memory of the
// origin that worked last.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "base/builtin_settings.h"

namespace tolvo::subscription {

// The preferred origin, then the stored last good and learned origins, then the control origins
// (the built-in ones first) of the last good, or else the first, subscription URL. Texts without
// trailing "/", http(s) only, no repeats.
std::vector<std::string> oneKeyOrigins(const app::State& s, const base::ServiceEndpoints& ep);

void noteOneKeyFail(const std::string& origin);
void noteOneKeyOK(const std::string& origin);

struct OneKeyMemory {
  std::string preferred;
  int fails = 0;
  int oks = 0;
};
OneKeyMemory oneKeyMemory();
// Back to the start-up values (empty, 0, 0).
void resetOneKeyMemory();

}  // namespace tolvo::subscription
