// The fastest working link of the active subscription, chosen before a connect and after a change
// of the physical network.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// A quick choice inside the working pool when there is one, else the full filter with its pick.
base::Status ensureFastestWorking(app::App& a);
// Times the links, confirms the best few through a web probe and makes the winner active.
// markDead: links that fail the web probe are marked dead.
base::Status pickFastestAmongOpts(app::App& a, const std::vector<std::string>& links, bool markDead);

}  // namespace tolvo::engine
