// Keeping the active subscription fresh: its links, pool, active link, label and metadata.
#pragma once

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// Fetches the active subscription and applies it. reconnect: a changed server behind the active
// link restarts the tunnel; announce: the status says why first. Success at once, doing nothing,
// when another refresh runs.
base::Status refreshActiveOpts(app::App& a, bool announce, bool reconnect);

}  // namespace tolvo::engine
