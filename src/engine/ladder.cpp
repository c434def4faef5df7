#include "engine/ladder.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/status_texts.h"
#include "engine/app_hooks.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/latency.h"
#include "engine/phantom_memory.h"
#include "engine/server_switch.h"
#include "engine/sidecar_next.h"
#include "links/share_link.h"

namespace tolvo::engine {

namespace {

constexpr int kPhantomReconnects = 2;
constexpr int kSidecarReconnects = 3;

struct LadderSnapshot {
  std::vector<std::string> pool;
  std::string subID, current, mode;
  bool autoFailover = true;
};

LadderSnapshot snapshot(app::App& a) {
  LadderSnapshot s;
  std::lock_guard lock(a.mu);
  if (const app::Sub* sub = a.state.activeSub()) {
    s.pool = sub->workingNodes();
    s.subID = sub->ID;
    s.current = sub->ActiveRaw;
  }
  if (s.current.empty()) s.current = a.connectedRaw;
  s.mode = a.state.Mode;
  s.autoFailover = a.state.autoFailover();
  return s;
}

base::Status reconnectForced(app::App& a) {
  return requestConnect(a, {.stick = true, .forceRestart = true});
}

// In TUN mode the machine's connections, the timings and the probe cores of the pick among them,
// go into the core's interface, which takes a TCP connect before its own server is dialled: through
// a dead core every other server would look either dead or instant. So the dead core goes first,
// and the pick measures the servers over the network itself.
void leaveDeadTunnel(app::App& a, const std::string& mode) {
  if (mode != "tun") return;
  std::lock_guard connecting(a.connectMu);
  std::lock_guard lock(a.mu);
  (void)stopLocked(a);  // stopping cannot fail
}

base::Status sidecarRung(app::App& a, const LadderSnapshot& s, int n) {
  if (n <= kSidecarReconnects) {
    a.setStatus(base::kStatusSilentReconnecting);
    return reconnectForced(a);
  }
  leaveDeadTunnel(a, s.mode);
  const PickedLink next = pickNextSidecarRaw(s.pool, s.current, smokeWith(a));
  if (next.raw.empty() || next.raw == s.current) {
    a.setStatus(base::kStatusUnstableReconnecting);
    return reconnectForced(a);
  }
  a.faceSoftFails = 0;
  if (next.ms >= 0) putLatCache(a, next.raw, next.ms);
  adoptSwitchedLink(a, s.subID, next.raw,
                    next.ms < 0 ? base::kStatusSidecarSwitch
                                : base::kStatusSidecarSwitchMs + std::to_string(next.ms) + " мс");
  return reconnectForced(a);
}

base::Status serverRung(app::App& a, const LadderSnapshot& s, int n) {
  if (n <= 1 || !faceSwitchGateOpen(a, s.autoFailover, s.pool.size())) {
    a.setStatus(n == 1 ? base::kStatusSilentReconnecting : base::kStatusUnstableReconnecting);
    return reconnectForced(a);
  }
  a.faceSoftFails = 0;
  leaveDeadTunnel(a, s.mode);
  const ServerPick next = pickNextServer(a, s.current);
  if (!next.pick.raw.empty() && next.pick.ms >= 0) putLatCache(a, next.pick.raw, next.pick.ms);
  if (next.pick.raw.empty() || next.pick.raw == s.current) {
    a.setStatus(base::kStatusUnstableReconnecting);
    return reconnectForced(a);
  }
  adoptSwitchedLink(a, next.subID, next.pick.raw,
                    next.pick.ms < 0 ? base::kStatusServerSwitch
                                     : base::kStatusFastServerMs + std::to_string(next.pick.ms) + " мс");
  return reconnectForced(a);
}

}  // namespace

base::Status recoverAfterFaceFail(app::App& a) {
  const LadderSnapshot s = snapshot(a);
  const base::BootTime now = a.clock->bootNow();
  a.lastFaceRecover = now;
  a.lastReconnectAt = now;
  const int n = a.faceSoftFails.fetch_add(1) + 1;

  if (links::isPhantomURI(s.current)) {
    if (n <= kPhantomReconnects) {
      a.setStatus(base::kStatusPhantomReconnecting);
      return reconnectForced(a);
    }
    if (escalatePhantomLayer(a, s.current)) {
      a.faceSoftFails = 0;
      const std::string layer = getPhantomLayer(a, s.current);
      {
        std::lock_guard lock(a.mu);
        a.status = base::kStatusPhantomLayer + layer;
        (void)a.saveErr();  // a failed save shows on the status line itself
      }
      countFaceSwitch(a);
      return reconnectForced(a);
    }
    // Every layer was tried: the bundle goes on like any other link, in this same run.
    a.faceSoftFails = 0;
  } else if (links::isSidecarRaw(s.current)) {
    return sidecarRung(a, s, n);
  }
  return serverRung(a, s, n);
}

}  // namespace tolvo::engine
