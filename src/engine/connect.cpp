#include "engine/connect.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/status_texts.h"
#include "engine/failover_tried.h"
#include "engine/latency.h"
#include "engine/phantom_memory.h"
#include "engine/pool_rules.h"
#include "engine/probe.h"
#include "engine/server_switch.h"
#include "engine/watcher.h"
#include "host/preflight.h"
#include "host/system_proxy.h"
#include "host/tun_caps.h"
#include "links/core_provision.h"
#include "links/endpoint_keys.h"
#include "links/face_kind.h"
#include "links/phantom.h"
#include "links/share_link.h"
#include "links/xray_config.h"
#include "links/xray_core.h"
#include "subscription/account_refresh.h"
#include "subscription/account_state.h"
#include "subscription/fetch_subscription.h"

namespace tolvo::engine {

namespace {

using base::Error;
using base::Status;

constexpr int64_t kFaceKindCost = 10'000;
constexpr int64_t kStickyStartBackMs = 27'000;

// What a core is started with, in one comparable text: the mode, the routing profile, the fragment
// setting and its proxy outbound, so a rotated key or password on the same server counts as a change.
std::string coreIdentity(const std::string& mode, const std::string& profile, bool fragment,
                         const links::Node& node) {
  base::Json id = base::Json::array({mode, profile, fragment, links::xrayProxyOutbound(node, fragment)});
  return base::dumpJSON(id, -1);
}

// A chosen link no longer in the stored pool gives way to its closest match there.
std::string keepChosenInPool(const std::vector<std::string>& pool, const std::string& chosen,
                             const std::string& connectedRaw) {
  if (chosen.empty() || pool.empty() || std::find(pool.begin(), pool.end(), chosen) != pool.end())
    return chosen;
  std::string stable = preferStableAmong(pool, chosen);
  if (stable.empty()) stable = preferStableAmong(pool, connectedRaw);
  return stable.empty() ? chosen : stable;
}

struct Snapshot {
  std::string subID, url, activeRaw, connectedRaw;
  std::vector<std::string> pool;
  bool preferFastest = true, tlsFragment = true, sysproxy = false, alive = false;
  std::string mode, routingProfile;
  std::map<std::string, int64_t> latMs;
};

// The wish to be connected went away: whatever runs is stopped.
Status notWanted(app::App& a) {
  std::lock_guard lock(a.mu);
  (void)stopLocked(a);  // stopping cannot fail
  return notWantedError();
}

// A fetched feed replaces the subscription's links; its pool is carried over and the active link
// chosen again. false when the fetch gave nothing usable (the stored links stay).
bool takeFreshFeed(app::App& a, Snapshot& snap, std::string& chosen) {
  auto bundle = subscription::fetchSubscription(a, snap.url);
  if (!bundle || bundle->URIs.empty()) return false;
  std::vector<std::string> nodes;
  for (const auto& raw : bundle->URIs)
    if (auto n = links::parseEndpoint(raw)) nodes.push_back(n->Raw);
  if (nodes.empty()) return false;

  std::lock_guard lock(a.mu);
  const bool udp = a.state.allowUdp(), tcp = a.state.allowTcp();
  const std::string current = snap.activeRaw.empty() ? snap.connectedRaw : snap.activeRaw;
  const IsDeadFn dead = [&a](std::string_view raw) { return isFaceDeadCachedLocked(a, raw); };
  for (auto& s : a.state.Subs) {
    if (s.ID != snap.subID) continue;
    s.Nodes = nodes;
    std::vector<std::string> pool = filterRawsByProto(rematchWorkingPool(s.Filtered, nodes, dead), udp, tcp);
    s.Filtered = pool.empty() ? poolFromFeedRaws(nodes, udp, tcp, kPoolSize) : pool;
    clearFailoverKindTried(a);
    snap.pool = s.workingNodes();
    chosen = preferStableAmong(snap.pool, current);
    if (chosen.empty()) chosen = snap.pool.empty() ? nodes.front() : snap.pool.front();
    s.ActiveRaw = chosen;
  }
  (void)a.saveErr();  // a failed save shows on the status line itself
  return true;
}

// The fastest choice of a connect that brings a down tunnel up: the chosen link stays when it has
// a latency; else the cache or a fresh measurement of the pool, then the least cost among the
// timed VLESS links, each face kind further back costing 10 s more.
void chooseFastest(app::App& a, const Snapshot& snap, std::string& chosen) {
  std::map<std::string, int64_t> lat = snap.latMs;
  auto timed = [&lat](const std::string& raw) {
    auto it = lat.find(raw);
    return it != lat.end() && it->second >= 0;
  };
  if (timed(chosen)) return;
  if (std::none_of(snap.pool.begin(), snap.pool.end(), timed)) {
    if (auto hit = bestFromLatCache(a, snap.pool)) {
      chosen = hit->raw;
      std::lock_guard lock(a.mu);
      a.latMs[hit->raw] = hit->ms;
      return;
    }
    lat = measureLatencies(a, snap.pool);
    std::lock_guard lock(a.mu);
    a.latMs = lat;
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  int64_t best = -1;
  for (const auto& raw : snap.pool) {
    const std::optional<int64_t> cached = getLatCache(a, raw);
    if (cached && *cached < 0) continue;  // the cache knows it dead
    if (!links::parseVless(raw)) continue;
    int64_t ms;
    if (timed(raw))
      ms = lat[raw];
    else if (cached)
      ms = *cached;
    else
      continue;
    const int64_t cost = ms + kFaceKindCost * static_cast<int64_t>(links::faceKindOfRaw(raw));
    if (best < 0 || cost < best) {
      best = cost;
      chosen = raw;
    }
  }
}

struct Dial {
  links::Node node;
  std::string link;   // the chosen link's text: the bundle's for a phantom
  std::string layer;  // the phantom layer picked; empty for other links
};

base::Result<Dial> dialFor(app::App& a, const std::string& chosen) {
  auto parsed = links::parseEndpoint(chosen);
  if (!parsed) return parsed.error();
  Dial d{*parsed, parsed->Raw, {}};
  if (!links::isPhantomURI(d.link)) return d;
  bool udp, tcp;
  {
    std::lock_guard lock(a.mu);
    udp = a.state.allowUdp();
    tcp = a.state.allowTcp();
  }
  const std::set<std::string> tried = getPhantomTried(a, d.link);
  auto picked = links::pickPhantomDial(d.link, getPhantomLayer(a, d.link), &tried, udp, tcp);
  if (!picked) return Error::wrap("Phantom", picked.error());
  d.node = picked->node;
  d.layer = picked->layer;
  return d;
}

// A connect's own view of the wish: a disconnect since it began cuts it, whatever is wished after.
struct ConnectRun {
  app::App& a;
  std::stop_token cut;
  bool wanted() const { return a.wantConnected.load() && !cut.stop_requested(); }
};

std::stop_token takeCut(app::App& a) {
  std::lock_guard lock(a.mu);
  return a.connectCut.get_token();
}

base::Result<Snapshot> takeSnapshot(app::App& a) {
  Snapshot snap;
  std::lock_guard lock(a.mu);
  std::string reason = subscription::connectBlockReason(a.state, a.clock->unixMs() / 1000);
  if (!reason.empty()) return Error(reason);
  const app::Sub* sub = a.state.activeSub();
  if (!sub) return Error("Сначала добавьте подписку");
  snap.subID = sub->ID;
  snap.url = sub->URL;
  snap.activeRaw = sub->ActiveRaw;
  snap.pool = sub->workingNodes();
  snap.preferFastest = a.state.preferFastest();
  snap.tlsFragment = a.state.tlsFragment();
  snap.sysproxy = a.state.SysProxy;
  snap.mode = a.state.Mode;
  snap.routingProfile = a.state.RoutingProfile;
  snap.latMs = a.latMs;
  snap.connectedRaw = a.connectedRaw;
  snap.alive = a.alive.load();
  return snap;
}

// Only while the tunnel is down: through a running core the point would be to pick its link.
bool isFeedDue(const Snapshot& snap) {
  return snap.url.rfind("http", 0) == 0 && !snap.alive;
}

bool isFastestDue(const Snapshot& snap, bool stuck) {
  return snap.preferFastest && snap.pool.size() > 1 && !stuck && !snap.alive;
}

// true when the running core already serves this link with these options, so the restart is
// skipped; a changed text of the same endpoint is adopted as the connected link.
bool keepRunningCore(app::App& a, const Snapshot& snap, const Dial& dial, const std::string& identity) {
  std::lock_guard lock(a.mu);
  const bool sameLayer = dial.layer.empty() || getPhantomLayer(a, dial.link) == dial.layer;
  if (!a.alive.load() || !a.proc || !links::sameTunnelEndpoint(a.connectedRaw, dial.link) || !sameLayer ||
      a.coreStartedWith != identity)
    return false;
  if (a.connectedRaw != dial.link) {
    a.connectedRaw = dial.link;
    setActiveRawOfSubLocked(a, snap.subID, dial.link);
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  return true;
}

// The core and, in TUN mode, its rights; gives whether this run switches the system proxy on.
base::Result<bool> ensureCoreAndRights(app::App& a, const Snapshot& snap) {
  if (auto st = links::ensureXray(a.dir, a.coreProvisioning); !st)
    return Error::wrap("Не удалось скачать Xray", st.error());
  if (snap.mode != "tun") return snap.sysproxy;
  if (auto st = host::ensureTunCaps(a.dir); !st)
    return Error(st.error().text() +
                 "\n\nБез режима «весь трафик» приложения идут мимо VPN (часто только браузер)."
                 "\nВведите пароль в окне при запросе прав, либо перезапустите клиент.");
  // The stored option stays; only this run leaves the system proxy off.
  host::switchSystemProxyOff();
  return false;
}

// Writes xray.json; gives its path.
base::Result<std::string> writeCoreConfig(app::App& a, const Snapshot& snap, const links::Node& node) {
  std::vector<std::string> sidecarHosts;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub())
      sidecarHosts = links::sidecarBypassHostsFromLinks(s->workingNodes(), s->Nodes, s->Filtered);
  }
  const base::Json cfg =
      links::xrayConfig(snap.mode, snap.routingProfile, snap.tlsFragment, sidecarHosts, node);
  std::string cfgPath = base::joinPath(a.dir, "xray.json");
  if (auto st = base::writeFileAtomic(cfgPath, base::dumpJSON(cfg, 2), 0600); !st) return st.error();
  return cfgPath;
}

base::Result<base::Child> spawnCore(app::App& a, const std::string& cfgPath) {
  base::SpawnOptions so;
  so.argv = links::xrayRunArgs(host::coreExecutable(a.dir), cfgPath);
  so.extraEnv = links::xrayRunEnv(base::joinPath(a.dir, "xray"));
  so.outputPath = base::joinPath(a.dir, "xray.log");
  auto child = base::Child::spawn(so);
  if (!child && !so.outputPath.empty()) {
    // An unwritable log must not keep the core from starting.
    so.outputPath.clear();
    child = base::Child::spawn(so);
  }
  return child;
}

// What the new core is started with and for.
struct CoreStart {
  const Snapshot& snap;
  const Dial& dial;
  const std::string& identity;
  const std::string& cfgPath;
  bool markedRestart = false;  // consumed a stick or a forced-restart mark
};

// The new core made the running one: its times, its options, the status line and the link.
void recordStartLocked(app::App& a, const CoreStart& c) {
  const int64_t back = c.markedRestart ? kStickyStartBackMs : 0;
  const base::BootTime now = a.clock->bootNow();
  a.connectedAt = a.clock->unixMs() - back;
  a.connectedAtBoot = now - back;
  a.lastReconnectAt = now;
  a.coreStartedWith = c.identity;
  if (!c.dial.layer.empty()) {
    setPhantomLayerLocked(a, c.dial.link, c.dial.layer);
    clearPhantomTriedLocked(a, c.dial.link);
  }
  a.status = base::kStatusConnectedOn + c.dial.node.Name + " · " +
             (c.snap.mode == "tun" ? "весь трафик" : "прокси") + " · " + c.snap.routingProfile;
  a.connectedRaw = c.dial.link;
  setActiveRawOfSubLocked(a, c.snap.subID, c.dial.link);
  (void)a.saveErr();  // a failed save shows on the status line itself
}

// Stops the old core and starts the new one, all under mu.
Status startCore(const ConnectRun& run, const CoreStart& c) {
  app::App& a = run.a;
  std::lock_guard lock(a.mu);
  // A disconnect during the waits before: neither a stop nor a takeover is wanted any more.
  if (!run.wanted()) {
    (void)stopLocked(a);  // stopping cannot fail
    return notWantedError();
  }
  (void)stopLocked(a);  // stopping cannot fail
  // The preflight's foreign-VPN takeover runs under mu: nothing may start a core meanwhile.
  if (auto st = host::preflightNetForConnect(c.snap.mode); !st) {
    a.status = st.error().text();
    return st;
  }
  if (!run.wanted()) {
    (void)stopLocked(a);  // stopping cannot fail
    return notWantedError();
  }
  auto child = spawnCore(a, c.cfgPath);
  if (!child) {
    // The old core is gone already: the status must not still claim it.
    a.status = base::kStatusDisconnectedBecause + app::shortErr(child.error());
    return child.error();
  }
  adoptCoreLocked(a, std::move(*child));
  recordStartLocked(a, c);
  a.engineTasks.start([&a](std::stop_token) { subscription::refreshAccountQuiet(a); });
  return {};
}

// Waits until the core listens (and its interface is up in TUN mode); a disconnect ends the waits
// at once, the core they wait for being gone.
Status confirmCore(const ConnectRun& run, const std::string& mode) {
  app::App& a = run.a;
  Status confirmed = host::confirmProxyPorts(a.timings.proxyConfirmMs, a.clock, run.cut);
  if (confirmed && mode == "tun")
    confirmed = host::confirmTunIface(a.timings.tunConfirmMs, {}, a.clock, run.cut);
  if (confirmed) return {};
  std::lock_guard lock(a.mu);
  (void)stopLocked(a);                         // stopping cannot fail
  if (!run.wanted()) return notWantedError();  // a disconnect came meanwhile
  a.status = confirmed.error().text();
  return confirmed;
}

// Checked under proxyMu, so that a way out that began meanwhile switches the proxy off after.
Status switchSystemProxyOn(const ConnectRun& run, const Snapshot& snap) {
  std::unique_lock proxy(run.a.proxyMu);
  if (!run.wanted()) {
    proxy.unlock();
    return notWanted(run.a);
  }
  host::switchSystemProxyOn(snap.routingProfile == "bypass-ru");
  return {};
}

Status doConnect(app::App& a) {
  const ConnectRun run{a, takeCut(a)};
  if (!run.wanted()) return notWanted(a);

  auto snapped = takeSnapshot(a);
  if (!snapped) return snapped.error();
  Snapshot& snap = *snapped;
  std::string chosen = snap.activeRaw;

  bool fed = false;
  if (isFeedDue(snap)) {
    fed = takeFreshFeed(a, snap, chosen);
    if (!run.wanted()) return notWanted(a);
  }
  // A feed that did not replace the links leaves the pool as stored.
  if (!fed) chosen = keepChosenInPool(snap.pool, chosen, snap.connectedRaw);

  const bool stuck = a.stickActiveRaw.exchange(false);
  if (isFastestDue(snap, stuck)) {
    chooseFastest(a, snap, chosen);
    if (!run.wanted()) return notWanted(a);
  }
  if (chosen.empty() && !snap.pool.empty()) chosen = snap.pool.front();

  auto dial = dialFor(a, chosen);
  if (!dial) return dial.error();
  const std::string identity = coreIdentity(snap.mode, snap.routingProfile, snap.tlsFragment, dial->node);

  const bool forced = a.forceRestartTunnel.exchange(false);
  if (!forced && keepRunningCore(a, snap, *dial, identity)) return {};

  auto sysproxy = ensureCoreAndRights(a, snap);
  if (!sysproxy) return sysproxy.error();
  auto cfgPath = writeCoreConfig(a, snap, dial->node);
  if (!cfgPath) return cfgPath.error();

  if (auto st = startCore(run, {snap, *dial, identity, *cfgPath, stuck || forced}); !st) return st;
  if (auto st = confirmCore(run, snap.mode); !st) return st;
  if (!run.wanted()) return notWanted(a);
  if (*sysproxy && snap.mode == "proxy") return switchSystemProxyOn(run, snap);
  return {};
}

}  // namespace

uint64_t adoptCoreLocked(app::App& a, base::Child child) {
  auto done = std::make_shared<base::OneShot>();
  const uint64_t gen = a.coreGen.load() + 1;
  a.coreGen = gen;
  a.proc = base::ProcessRef::of(child);
  a.procDone = done;
  a.alive = true;
  a.recovering = false;
  // The new core's counters start from zero, and so does the growth the health check looks for.
  a.lastTrafficSum = 0;
  watchCore(a, std::move(child), done, gen);
  return gen;
}

bool waitProcessExit(const base::ProcessRef& proc, base::OneShot* done, int64_t limitMs, int64_t graceMs) {
  if (!done) {
    proc.signal(SIGKILL);
    return false;
  }
  if (done->waitFor(limitMs)) return true;
  proc.signal(SIGKILL);
  return done->waitFor(graceMs);
}

Status stopLocked(app::App& a) {
  std::optional<base::ProcessRef> proc = std::move(a.proc);
  std::shared_ptr<base::OneShot> done = std::move(a.procDone);
  a.proc.reset();
  a.procDone.reset();
  a.alive = false;
  a.connectedRaw.clear();
  a.coreStartedWith.clear();
  if (proc) {
    proc->signal(SIGTERM);
    (void)waitProcessExit(*proc, done.get(), a.timings.coreStopLimitMs, a.timings.coreKillGraceMs);
  }
  host::cleanupLinuxTunIface({}, a.clock);
  return {};
}

Error notWantedError() {
  return Error(kNotWanted, base::ErrorKind::Cancelled);
}

bool cutShort(const base::Error& err) {
  return err.is(base::ErrorKind::Cancelled);
}

void cutConnectLocked(app::App& a) {
  a.wantConnected = false;
  a.connectCut.request_stop();
  // A later connect starts with a token of its own, unless the process is on its way out.
  if (!a.connectsEnded) a.connectCut = std::stop_source();
}

void endTunnel(app::App& a) {
  {
    std::lock_guard lock(a.mu);
    a.connectsEnded = true;
    cutConnectLocked(a);
    (void)stopLocked(a);  // stopping cannot fail
  }
  endProbeCores(a);
  std::lock_guard proxy(a.proxyMu);
  host::switchSystemProxyOff();
}

Status stopLockedSafe(app::App& a) {
  std::lock_guard lock(a.mu);
  return stopLocked(a);
}

Status connectNow(app::App& a) {
  std::lock_guard lock(a.connectMu);
  return doConnect(a);
}

}  // namespace tolvo::engine
