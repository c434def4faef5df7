// The tunnel's health seen from outside the core: probes through its local proxies, real traffic
// as a sign of life, and the face-watch loop that brings a wanted tunnel back and climbs the
// recovery ladder when the tunnel stops carrying traffic.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "app/app.h"

namespace tolvo::engine {

inline constexpr int kFaceFailsBeforeLadder = 4;

// A GET of each health URL in turn through the core's HTTP proxy; the first answer from 200 to 399
// passes (a redirect is an answer, never followed).
bool probeHTTP204(app::App& a);
// A TCP connection to each resolver on port 443 through the core's SOCKS proxy. The core answers
// the SOCKS request before it dials its server, so a connection only counts once the resolver's
// TLS handshake has come back through the tunnel.
bool probeSocksTCP(app::App& a);
// probeHTTP204, and only when it fails, probeSocksTCP.
bool probeTunnelAlive(app::App& a);

// Reads the running core's traffic and remembers when its sum last grew.
void noteProxyTraffic(app::App& a);
// true when the traffic grew just now, or grew less than two minutes ago and is not zero.
bool proxyTrafficRecentlyMoving(app::App& a);
// A passed probe (its traffic noted), else recently moving traffic.
bool tunnelLikelyAlive(app::App& a);

// What the face-watch loop carries from round to round.
struct FaceWatch {
  int fails = 0;               // consecutive failed probes
  std::string replacedStatus;  // the status a check text replaced, put back when the tunnel passes
};

// One round of the face-watch loop; gives how long to wait before the next one.
int64_t faceWatchRound(app::App& a, FaceWatch& w);

// Waits 12 s, then runs rounds until stop is requested.
void faceWatchLoop(app::App& a, std::stop_token stop);

}  // namespace tolvo::engine
