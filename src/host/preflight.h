// Before a core start: nothing else may hold the network or the two local proxy ports. After
// it: the core really listens, and in TUN mode its interface is up.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ports.h"
#include "host/foreign_vpn.h"
#include "host/host_roots.h"

namespace tolvo::host {

// Takes over a conflicting foreign VPN, then checks both proxy ports. The mode is not used.
base::Status preflightNetForConnect(const std::string& mode, const TakeoverOptions& opts = {});

// An error for the first port in the list that cannot be bound, naming its holder when known.
base::Status ensureLocalPortsFree(const std::vector<int>& ports, const HostRoots& roots = {});

// Success when a listener can be opened on 127.0.0.1 at port (and is closed again at once).
base::Status tryBindLocal(int port);

std::string portHolderHint(int port, const HostRoots& roots = {});
int portHolderPID(int port);
// Whether every listener that a connect to 127.0.0.1:port reaches is the running process pid's:
// one of its sockets where its descriptors can be read, else a socket of its own user, who must
// be ours. A core granted capabilities is not dumpable, so its descriptors are closed to us (and
// to ss) while /proc/net/tcp still names each listener's owner.
bool isListenerOf(int port, int pid, const HostRoots& roots = {});
int ssLinePID(std::string_view line);

// Waits up to limitMs until the core listens on both proxy ports. A stop request ends the wait at
// once with an error of kind Cancelled.
base::Status confirmProxyPorts(int64_t limitMs, base::Clock* clock = nullptr, std::stop_token stop = {});

// Waits up to limitMs until the interface tolvo0 exists; stopped as confirmProxyPorts.
base::Status confirmTunIface(int64_t limitMs, const HostRoots& roots = {}, base::Clock* clock = nullptr,
                             std::stop_token stop = {});

}  // namespace tolvo::host
