// The desktop proxy must never point at a tunnel that is not there.
#pragma once

#include <stop_token>

#include "app/app.h"

namespace tolvo::engine {

// One check: unless a filter runs, a manual GNOME proxy is switched off when the client does not
// own it (tunnel up in proxy mode with sysproxy on) or owns it while a foreign VPN runs. A manual
// proxy that another program set is switched off too.
void proxyWatchdogRound(app::App& a);

// A check every 5 s of a.clock until stop is requested.
void proxyWatchdogLoop(app::App& a, std::stop_token stop);

}  // namespace tolvo::engine
