#include "engine/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/status_texts.h"
#include "engine/app_hooks.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/failover_order.h"
#include "engine/failover_pick.h"
#include "engine/failover_tried.h"
#include "engine/pool_upkeep.h"
#include "engine/recovery.h"
#include "engine/server_switch.h"
#include "engine/sidecar_next.h"
#include "host/tun_caps.h"
#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::engine {

namespace {

constexpr int kFirstSwitchExit = 4;

// Waits for the core's end. When the App ends first, the core is killed, so that no core outlives
// the state that describes it; either way it is reaped here and nowhere else.
void awaitExit(base::Child& child, std::stop_token stop) {
  const int pidfd = child.pidfd();
  const int wake = pidfd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake < 0) {
    // No pidfd (an old kernel) or no eventfd: ask now and then.
    while (!child.wait(200)) {
      if (stop.stop_requested()) child.kill();
    }
    return;
  }
  {
    std::stop_callback onStop(stop, [wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc;
    do rc = ::poll(fds, 2, -1);
    while (rc < 0 && errno == EINTR);
    if (!(fds[0].revents & POLLIN)) child.kill();
  }
  ::close(wake);
  (void)child.wait(-1);
}

// What the exit handling reads of the state in one look.
struct ExitView {
  bool autoFailover = true;
  std::vector<std::string> pool;
  std::string activeRaw;
  std::string subID;
};

ExitView viewLocked(app::App& a) {
  ExitView v;
  v.autoFailover = a.state.autoFailover();
  if (const app::Sub* s = a.state.activeSub()) {
    v.pool = s->workingNodes();
    v.activeRaw = s->ActiveRaw;
    v.subID = s->ID;
  }
  return v;
}

// One exit's recovery. gen is the generation of the core that exited; once a newer core has started
// (a user connect, the health loop), that core's session owns the counters, the flags and the
// status, and this recovery touches none of them any more.
class Recovery {
 public:
  Recovery(app::App& a, uint64_t gen, std::stop_token stop) : a_(a), gen_(gen), stop_(std::move(stop)) {}

  bool current() const { return a_.coreGen.load() == gen_; }
  bool wanted() const { return a_.wantConnected.load(); }
  base::BootTime now() const { return a_.clock->bootNow(); }

  // The status, unless a newer core runs (it has its own).
  void status(const std::string& text) {
    std::lock_guard lock(a_.mu);
    if (current()) a_.status = text;
  }
  // Ends the recovery without a reconnect.
  void finish() {
    if (current()) a_.recovering = false;
  }
  // Sleeps; false when the App ends meanwhile or a newer core started: then nothing is left to do.
  bool sleep(int64_t ms) { return a_.clock->sleepFor(ms, stop_) && current(); }

  // The reconnect that ends every recovery that gets this far. The flag goes first: a connect
  // that fails before starting a core leaves the tunnel to the health loop.
  void reconnect() {
    if (!current()) return;
    a_.recovering = false;
    (void)requestConnect(a_);
  }

  // Sleeps the delay, then reconnects while the tunnel is still wanted.
  void reconnectAfter(int64_t delayMs, bool stick) {
    if (!sleep(delayMs)) return;
    if (!wanted()) return finish();
    a_.lastReconnectAt = now();
    if (stick) markConnectIntent(a_, {.stick = true});
    reconnect();
  }

 private:
  app::App& a_;
  const uint64_t gen_;
  const std::stop_token stop_;
};

// The milliseconds go into the status when they were measured.
void switchActive(app::App& a, uint64_t gen, const std::string& subID, const PickedLink& picked,
                  const std::string& unmeasured, const std::string& measuredPrefix) {
  adoptSwitchedLink(a, subID, picked.raw,
                    picked.ms < 0 ? unmeasured : measuredPrefix + std::to_string(picked.ms) + " мс…", gen);
}

void handleExit(app::App& a, const std::shared_ptr<base::OneShot>& done, uint64_t gen,
                const std::stop_token& stop) {
  bool stale;
  ExitView v;
  {
    std::lock_guard lock(a.mu);
    // A stop clears procDone before it signals, and a newer start replaces it.
    stale = a.procDone != done;
    if (!stale) {
      a.proc.reset();
      a.procDone.reset();
      a.alive = false;
      a.recovering = true;
      a.lastReconnectAt = a.clock->bootNow();
      a.connectedRaw.clear();
      a.coreStartedWith.clear();
      if (a.status != base::kStatusDisconnected) a.status = base::kStatusCoreExited;
    }
    v = viewLocked(a);
  }
  if (stale) return;
  {
    // Cores start only in a connect, under connectMu: held here, none starts during the clean-up,
    // and the interface and routes of one that started before it are its own, not this core's.
    std::lock_guard connecting(a.connectMu);
    if (a.coreGen.load() != gen) return;
    host::cleanupLinuxTunIface({}, a.clock);
  }

  Recovery r(a, gen, stop);
  // A core started since opened a newer session: this exit is not counted in it.
  if (!r.current()) return;
  if (!r.wanted()) return r.finish();
  if (r.now() < a.stormPauseUntil.load()) {
    r.status(base::kStatusPausedAfterDrops);
    return r.finish();
  }

  const int n = a.failoverAttempts.fetch_add(1) + 1;
  const int64_t delay = restartDelayMs(a.timings, n);

  if (noteXrayCrashStorm(a)) {
    if (maybeFallbackTunToProxy(a)) {
      if (!r.sleep(a.timings.tunFallbackDelayMs)) return;
      if (!r.wanted()) return r.finish();
      a.lastReconnectAt = r.now();
      markConnectIntent(a, {.stick = true});
      resetRecoverCounters(a);
      return r.reconnect();
    }
    const base::BootTime until = r.now() + a.timings.stormPauseMs;
    a.stormPauseUntil = until;
    r.status(base::kStatusCrashStormPause);
    const bool slept = a.clock->sleepUntil(until, stop);
    // Only this pause ends here; one set meanwhile by someone else stays.
    base::BootTime mine = until;
    a.stormPauseUntil.compare_exchange_strong(mine, base::BootTime());
    if (!slept || !r.current()) return;
    if (!r.wanted()) return r.finish();
    resetRecoverCounters(a);
    a.lastReconnectAt = r.now();
    markConnectIntent(a, {.stick = true});
    return r.reconnect();
  }

  if (n >= kFirstSwitchExit && links::isSidecarRaw(v.activeRaw)) {
    const PickedLink picked = pickNextSidecarRaw(v.pool, v.activeRaw, smokeWith(a));
    if (!picked.raw.empty() && picked.raw != v.activeRaw) {
      switchActive(a, gen, v.subID, picked, base::kStatusSidecarSwitchAfterDrop,
                   base::kStatusSidecarSwitchMs);
      return r.reconnectAfter(delay, false);
    }
  } else if (n >= kFirstSwitchExit && faceSwitchGateOpen(a, v.autoFailover, v.pool.size())) {
    ServerPick next = pickNextServer(a, v.activeRaw);
    if (next.pick.raw.empty()) {
      // Nothing timed or smoke-tested well: the next server in failover order all the same.
      if (const auto order = failoverPoolRaws(next.pool, v.activeRaw); !order.empty())
        next.pick = {order.front(), -1};
    }
    if (!next.pick.raw.empty() && next.pick.raw != v.activeRaw) {
      switchActive(a, gen, next.subID, next.pick, base::kStatusServerSwitchAfterDrop,
                   base::kStatusServerSwitchMs);
      return r.reconnectAfter(delay, false);
    }
  }

  r.status(base::kStatusReconnecting);
  r.reconnectAfter(delay, true);
}

}  // namespace

int64_t restartDelayMs(const app::EngineTimings& t, int n) {
  if (n <= 1) return t.restartFirstDelayMs;
  return std::min<int64_t>(t.restartDelayUnitMs << std::min(n - 1, 5), t.restartDelayCapMs);
}

void watchCore(app::App& a, base::Child child, std::shared_ptr<base::OneShot> done, uint64_t gen) {
  auto owned = std::make_shared<base::Child>(std::move(child));
  a.engineTasks.start([&a, owned, done, gen](std::stop_token stop) {
    awaitExit(*owned, stop);
    // Raised before mu is taken, so that a stop waiting for it under mu is never blocked here.
    done->fire();
    if (stop.stop_requested()) return;
    handleExit(a, done, gen, stop);
  });
}

}  // namespace tolvo::engine
