#include "engine/proxy_watchdog.h"

#include <mutex>

#include "engine/filter.h"
#include "host/foreign_vpn.h"
#include "host/system_proxy.h"

namespace tolvo::engine {

void proxyWatchdogRound(app::App& a) {
  // The filter moves the proxy itself while its probe cores run.
  if (filterRunning().load() != 0) return;
  bool owns;
  {
    std::lock_guard lock(a.mu);
    owns = a.alive.load() && a.state.Mode == "proxy" && a.state.SysProxy;
  }
  // The process scan only matters while the proxy is ours; the programs run without mu.
  if (owns && host::foreignVPNProcess().empty()) return;
  if (host::gnomeProxyIsManual()) host::switchSystemProxyOff();
}

void proxyWatchdogLoop(app::App& a, std::stop_token stop) {
  base::Ticker tick(*a.clock, a.timings.proxyWatchdogEveryMs);
  while (tick.wait(stop)) proxyWatchdogRound(a);
}

}  // namespace tolvo::engine
