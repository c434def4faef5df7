// The desktop's proxy settings (GNOME, through gsettings) pointed at the tunnel's local proxies.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::host {

// The ignore list that keeps local addresses (and with bypass, Russian sites) off the proxy.
std::string proxyIgnoreHosts(bool bypass);

// Points the GNOME proxy at 127.0.0.1 (HTTP and HTTPS on httpPort, SOCKS on 10808), the mode set
// last, or switches it off. Enabling reports its first failed write, and nothing after it is
// written; disabling reports only a gsettings that ran out of time. Without gsettings nothing happens.
base::Status setSystemProxy(bool enable, int httpPort, bool bypass);

// Switches the system proxy off. Its one reported failure, a settings daemon that did not
// answer, has been alerted already, so callers need not look.
void switchSystemProxyOff();

// Switches the system proxy on for the tunnel's HTTP port. No caller acts on a failure, so the
// user is told of it by an alert: the desktop keeps its old proxy while we report a tunnel up.
void switchSystemProxyOn(bool bypass);

// Whether the GNOME proxy mode is "manual" now.
bool gnomeProxyIsManual();

}  // namespace tolvo::host
