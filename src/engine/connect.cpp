#include "engine/connect.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/ports.h"
#include "host/preflight.h"
#include "host/system_proxy.h"
#include "host/tun_caps.h"
#include "links/core_provision.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"
#include "links/xray_config.h"
#include "links/xray_core.h"
#include "subscription/account_state.h"
#include "subscription/fetch_subscription.h"

namespace tolvo::engine {

namespace {

using base::Error;
using base::Status;

// What a core was started with, in one comparable text: the mode, the routing profile, the
// fragment setting and its proxy outbound, so a rotated key or password on the same server
// counts as a change.
std::string coreIdentity(const std::string& mode, const std::string& profile, bool fragment,
                         const links::Node& node) {
  base::Json id = base::Json::array({mode, profile, fragment, links::xrayProxyOutbound(node, fragment)});
  return base::dumpJSON(id, -1);
}

// The only owner of a started core: reaps it, then raises its exit signal, and only after that
// takes mu, so that a stop waiting under mu is never blocked by it.
void watchCore(app::App& a, base::Child child, std::shared_ptr<base::OneShot> done) {
  auto owned = std::make_shared<base::Child>(std::move(child));
  base::startTask([&a, owned, done] {
    owned->wait(-1);
    done->fire();
    std::lock_guard lock(a.mu);
    if (a.procDone != done) return;  // already stopped, or a newer core runs
    a.proc.reset();
    a.procDone.reset();
    a.alive = false;
  });
}

void setActiveRawLocked(app::App& a, const std::string& subID, const std::string& raw) {
  for (auto& s : a.state.Subs)
    if (s.ID == subID) s.ActiveRaw = raw;
}

struct Snapshot {
  std::string subID, url, activeRaw, connectedRaw;
  std::vector<std::string> pool;
  bool tlsFragment = true, sysproxy = false, alive = false;
  std::string mode, routingProfile;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Status doConnect(app::App& a) {
  // 1.
  if (!a.wantConnected.load()) {
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);
    return Error(kNotWanted);
  }
  // 2.
  Snapshot snap;
  {
    std::lock_guard lock(a.mu);
    std::string reason = subscription::connectBlockReason(a.state, a.clock->nowMs() / 1000);
    if (!reason.empty()) return Error(reason);
    const app::Sub* sub = a.state.activeSub();
    if (!sub) return Error("Сначала добавьте подписку");
    snap.subID = sub->ID;
    snap.url = sub->URL;
    snap.activeRaw = sub->ActiveRaw;
    snap.pool = sub->workingNodes();
    snap.tlsFragment = a.state.tlsFragment();
    snap.sysproxy = a.state.SysProxy;
    snap.mode = a.state.Mode;
    snap.routingProfile = a.state.RoutingProfile;
    snap.connectedRaw = a.connectedRaw;
    snap.alive = a.alive.load();
  }
  std::string chosen = snap.activeRaw;

  // 3. A fresh feed only while the tunnel is down: a fetch through a running core is pointless
  // when the point is to pick its link.
  bool fetched = false;
  if (snap.url.rfind("http", 0) == 0 && !snap.alive) {
    auto bundle = subscription::fetchSubscription(a, snap.url);
    if (bundle) {
      std::vector<std::string> nodes;
      for (const auto& raw : bundle->URIs)
        if (links::parseEndpoint(raw)) nodes.push_back(links::parseEndpoint(raw)->Raw);
      if (!nodes.empty()) {
        fetched = true;
        std::lock_guard lock(a.mu);
        for (auto& s : a.state.Subs) {
          if (s.ID != snap.subID) continue;
          s.Nodes = nodes;
          std::vector<std::string> kept;
          for (const auto& f : s.Filtered)
            if (contains(nodes, f)) kept.push_back(f);
          s.Filtered = kept;
          snap.pool = s.workingNodes();
          if (!contains(snap.pool, chosen)) chosen = snap.pool.empty() ? nodes.front() : snap.pool.front();
          s.ActiveRaw = chosen;
        }
        (void)a.saveErr();
      }
    }
  }
  if (!fetched && !chosen.empty() && !snap.pool.empty() && !contains(snap.pool, chosen))
    chosen = snap.pool.front();

  // 4. The sticky mark is consumed here even though the choice below keeps the active link.
  const bool stuck = a.stickActiveRaw.exchange(false);
  if (chosen.empty() && !snap.pool.empty()) chosen = snap.pool.front();

  // 5.
  auto parsed = links::parseEndpoint(chosen);
  if (!parsed) return parsed.error();
  const links::Node node = *parsed;
  const std::string link = node.Raw;
  const std::string identity = coreIdentity(snap.mode, snap.routingProfile, snap.tlsFragment, node);

  // 6.
  const bool forced = a.forceRestartTunnel.exchange(false);
  {
    std::lock_guard lock(a.mu);
    if (!forced && a.alive.load() && a.proc && links::sameTunnelEndpoint(a.connectedRaw, link) &&
        a.coreStartedWith == identity) {
      if (a.connectedRaw != link) {
        a.connectedRaw = link;
        setActiveRawLocked(a, snap.subID, link);
        (void)a.saveErr();
      }
      return {};
    }
  }

  // 7.
  bool sysproxy = snap.sysproxy;
  if (auto st = links::ensureXray(a.dir, a.coreProvisioning); !st)
    return Error::wrap("Не удалось скачать Xray", st.error());
  if (snap.mode == "tun") {
    if (auto st = host::ensureTunCaps(a.dir); !st)
      return Error(st.error().text() +
                   "\n\nБез режима «весь трафик» приложения идут мимо VPN (часто только браузер)."
                   "\nВведите пароль в окне при запросе прав, либо перезапустите клиент.");
    (void)host::setSystemProxy(false, base::kHttpProxyPort, true);
    sysproxy = false;
  }

  // 8.
  std::vector<std::string> sidecarHosts;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub())
      sidecarHosts = links::sidecarBypassHostsFromLinks(s->workingNodes(), s->Nodes, s->Filtered);
  }
  const base::Json cfg =
      links::xrayConfig(snap.mode, snap.routingProfile, snap.tlsFragment, sidecarHosts, node);
  const std::string cfgPath = base::joinPath(a.dir, "xray.json");
  if (auto st = base::writeFileAtomic(cfgPath, base::dumpJSON(cfg, 2), 0600); !st) return st;

  // 9.
  {
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);
    // The preflight's foreign-VPN takeover runs under mu: nothing may start a core meanwhile.
    if (auto st = host::preflightNetForConnect(snap.mode); !st) {
      a.status = st.error().text();
      return st;
    }
    const std::string coreDir = base::joinPath(a.dir, "xray");
    base::SpawnOptions so;
    so.argv = links::xrayRunArgs(host::coreExecutable(a.dir), cfgPath);
    so.extraEnv = links::xrayRunEnv(coreDir);
    so.outputPath = base::joinPath(a.dir, "xray.log");
    if (!a.wantConnected.load()) {
      (void)stopLocked(a);
      return Error(kNotWanted);
    }
    auto child = base::Child::spawn(so);
    if (!child && !so.outputPath.empty()) {
      // An unwritable log must not keep the core from starting.
      so.outputPath.clear();
      child = base::Child::spawn(so);
    }
    if (!child) {
      // The old core is gone already: the status must not still claim it.
      a.status = "Отключено · " + app::shortErr(child.error());
      return child.error();
    }
    auto done = std::make_shared<base::OneShot>();
    a.proc = base::ProcessRef::of(*child);
    a.procDone = done;
    a.alive = true;
    a.recovering = false;
    const int64_t now = a.clock->nowMs();
    a.connectedAt = (stuck || forced) ? now - 27'000 : now;
    a.lastReconnectAt = now;
    a.coreStartedWith = identity;
    a.status = "Подключено · " + node.Name + " · " + (snap.mode == "tun" ? "весь трафик" : "прокси") + " · " +
               snap.routingProfile;
    a.connectedRaw = link;
    setActiveRawLocked(a, snap.subID, link);
    (void)a.saveErr();
    watchCore(a, std::move(*child), done);
  }

  // 10.
  Status confirmed = host::confirmProxyPorts(a.timings.proxyConfirmMs, a.clock);
  if (confirmed && snap.mode == "tun") confirmed = host::confirmTunIface(a.timings.tunConfirmMs, {}, a.clock);
  if (!confirmed) {
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);
    if (!a.wantConnected.load()) return Error(kNotWanted);  // a disconnect came meanwhile
    a.status = confirmed.error().text();
    return confirmed;
  }

  if (!a.wantConnected.load()) {
    // A disconnect came after the start; make sure its stop holds.
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);
    return Error(kNotWanted);
  }

  // 11.
  if (sysproxy && snap.mode == "proxy" && a.wantConnected.load())
    (void)host::setSystemProxy(true, base::kHttpProxyPort, snap.routingProfile == "bypass-ru");
  return {};
}

}  // namespace

bool waitProcessExit(const base::ProcessRef& proc, base::OneShot* done, int64_t limitMs) {
  if (!done) {
    proc.signal(SIGKILL);
    return false;
  }
  if (done->waitFor(limitMs)) return true;
  proc.signal(SIGKILL);
  return done->waitFor(kCoreKillGraceMs);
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
    (void)waitProcessExit(*proc, done.get(), kCoreStopLimitMs);
  }
  host::cleanupLinuxTunIface({}, a.clock);
  return {};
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
