// Probe cores: a temporary tunnel core with only a loopback HTTP inbound and the one server under
// test, and the two probes sent through it. Each probe has its own port, file, process and client,
// so any number may run at once; none takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"
#include "links/node.h"

namespace tolvo::engine {

// The reduced configuration: the HTTP inbound "http-probe" on 127.0.0.1:port, the node's proxy
// outbound and a direct one, and one rule sending everything through the proxy.
base::Json probeXrayConfig(int port, const links::Node& n);

// Creates prefix-<digits>.json in dir, new, with mode 0600, holding data. On an error nothing is
// left behind.
base::Result<std::string> writeProbeConfig(const std::string& dir, const std::string& prefix,
                                           std::string_view data);

// Kills every probe core running now and removes its configuration file; no probe core starts
// after it. For the way out of the process, which would leave them behind.
void endProbeCores(app::App& a);

// Removes the probe configuration files (xray-probe-<digits>.json, xray-smoke-<digits>.json) that
// a client killed outright left in dir. Gives how many went.
int removeLeftoverProbeConfigs(const std::string& dir);

// The requests of one probe, sent through an HTTP proxy on loopback.
struct ProbeRequests {
  std::vector<std::string> urls;  // tried in order
  std::string userAgent;
  size_t maxBody = 0;  // read and dropped; a longer body is not a failure
  int64_t timeoutMs = 0;
  std::string caFile;  // empty: the system's trust roots
};

// Milliseconds from the first request to the first answer from 200 to 399 (at least 1), or -1.
// Redirects are answers, not followed; a refused CONNECT is a failed request.
int64_t probeThroughProxyMs(int proxyPort, const ProbeRequests& r);

// Can the node fetch the web-probe page, and how fast: milliseconds or -1.
int64_t youtubeProbeMs(app::App& a, const links::Node& n);
// How fast the first of the smoke URLs answers through the node: milliseconds or -1.
int64_t tunnelSmokeMs(app::App& a, const links::Node& n);

}  // namespace tolvo::engine
