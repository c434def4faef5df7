// The bytes through the tunnel since its core started, from the core's own counters.
#pragma once

#include "app/app.h"
#include "links/xray_core.h"

namespace tolvo::engine {

// Zeros when the tunnel is down (no program is started then) or the query fails.
links::Traffic querySessionTraffic(app::App& a);

}  // namespace tolvo::engine
