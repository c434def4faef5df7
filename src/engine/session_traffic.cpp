/*
 * Reads the running core's traffic counters through its executable, within the stats time-out.
 */
#include "engine/session_traffic.h"

#include "host/tun_caps.h"

namespace tolvo::engine {

links::Traffic querySessionTraffic(app::App& a) {
  if (!a.alive.load()) return {};
  return links::queryXrayTraffic(host::coreExecutable(a.dir), a.timings.statsQueryMs);
}

}  // namespace tolvo::engine
