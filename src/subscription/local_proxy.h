// Whether the subscription fetch may go through the tunnel's local HTTP proxy.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tolvo::subscription {

inline constexpr int64_t kLocalProxyCheckMs = 200;

// True when 127.0.0.1 answers on the local proxy port within 200 ms and the listener there is the
// client's own core (corePid). The fetch sends the secret subscription path and the device id
// there, so a listener of anyone else never counts.
bool localSubProxyReady(pid_t corePid);

}  // namespace tolvo::subscription
