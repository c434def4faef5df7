// Which control-plane origins a one-key login tries, in order, and the process-wide memory of the
// origin that worked last.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/state.h"

namespace tolvo::subscription {

// The control origins derived for a subscription URL and a state (built-in origins first).
using ControlOriginsFn = std::function<std::vector<std::string>(const std::string& url, const app::State&)>;

// The preferred origin, then the stored last good and learned origins, then controlOrigins of the
// last good (or first) subscription URL. Texts without trailing "/", http(s) only, no repeats.
std::vector<std::string> oneKeyOrigins(const app::State& s, const ControlOriginsFn& controlOrigins = {});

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
