/*
 * Confirms the local HTTP proxy port answers on loopback and belongs to the core with this pid; a
 * pid of 0 or less fails at once.
 */
#include "subscription/local_proxy.h"

#include "base/dial.h"
#include "base/ports.h"
#include "host/preflight.h"

namespace tolvo::subscription {

bool localSubProxyReady(pid_t corePid) {
  if (corePid <= 0) return false;
  if (!base::dialLoopbackWithin(base::kHttpProxyPort, kLocalProxyCheckMs)) return false;
  return host::isListenerOf(base::kHttpProxyPort, corePid);
}

}  // namespace tolvo::subscription
