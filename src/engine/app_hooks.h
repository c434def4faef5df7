// The pickers' hooks as the running client fills them: smoke tests through probe cores in the
// application folder, and the kinds-tried set of App.
#pragma once

#include "app/app.h"
#include "engine/failover_order.h"
#include "engine/pick_types.h"

namespace tolvo::engine {

// tunnelSmokeMs through a probe core; empty when the application folder is not set.
SmokeFn smokeWith(app::App& a);
// failoverKindTried on App's set; it takes failoverTriedMu alone.
KindTried kindsTriedOf(app::App& a);

}  // namespace tolvo::engine
