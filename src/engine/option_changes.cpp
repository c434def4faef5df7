/*
 * Applies a batch of optional settings under mu and saves them once. Only after mu is released
 * does it switch off the system proxy and request a reconnect. An option that shapes the tunnel
 * raises the reconnect flag when its value changes. For most such options this also needs the
 * tunnel to be up, but the two protocol flags raise it even when the tunnel is down. Choosing tun
 * mode also clears SysProxy.
 */
#include "engine/option_changes.h"

#include <mutex>

#include "base/status_texts.h"
#include "engine/connect_request.h"
#include "engine/pool_upkeep.h"
#include "host/autostart.h"
#include "host/system_proxy.h"

namespace tolvo::engine {

namespace {

// Any routingProfile outside these three names is ignored silently rather than refused.
bool isKnownProfile(const std::string& p) {
  return p == "bypass-ru" || p == "proxy-all" || p == "antifilter";
}

}  // namespace

OptionsOutcome applyOptionChanges(app::App& a, const OptionChanges& c) {
  OptionsOutcome out;
  bool reconnect = false, proxyOff = false;
  {
    std::lock_guard lock(a.mu);
    app::State& st = a.state;
    // Checked before anything is applied, so a refusal leaves no option or autostart entry changed.
    if ((c.allowUdp || c.allowTcp) && !c.allowUdp.value_or(st.allowUdp()) &&
        !c.allowTcp.value_or(st.allowTcp())) {
      // Example: UDP is stored on and TCP off, and the change sets allowUdp to false. That leaves
      // neither protocol, so the change is refused. A change that carries neither protocol field
      // skips this check.
      out.refusal = "Нужен хотя бы один протокол: UDP или TCP";
      return out;
    }
    const bool up = a.alive.load();
    if (auto v = c.bypassRu) {
      // Turning bypassRu on selects the bypass-ru profile. Turning it off falls back to proxy-all
      // only when bypass-ru was the profile in use.
      reconnect |= up && *v != st.bypassRu();
      st.BypassRu = *v;
      if (*v)
        st.RoutingProfile = "bypass-ru";
      else if (st.RoutingProfile == "bypass-ru")
        st.RoutingProfile = "proxy-all";
    }
    if (auto v = c.autoRefresh) st.AutoRefresh = *v;
    if (auto v = c.preferFastest) st.PreferFastest = *v;
    if (auto v = c.autoUpdate) st.AutoUpdate = *v;
    if (auto v = c.autoStart) {
      st.AutoStart = *v;
      // The stored AutoStart flag changes even when the host entry fails. The failure goes to the
      // status line and into the outcome.
      if (auto s = host::setAutostart(*v, a.dir); !s) {
        a.status = base::kStatusAutostartFailed + app::shortErr(s.error());
        out.autostartError = s.error();
      } else {
        a.status = *v ? base::kStatusAutostartOn : base::kStatusAutostartOff;
      }
    }
    if (auto v = c.autoConnect) st.AutoConnect = *v;
    if (auto v = c.autoFailover) st.AutoFailover = *v;
    if (auto v = c.tlsFragment) {
      reconnect |= up && *v != st.tlsFragment();
      st.TlsFragment = *v;
    }
    // A protocol change reshapes the pool, so it restarts even a tunnel that is down.
    if (auto v = c.allowUdp) {
      reconnect |= *v != st.allowUdp();
      st.AllowUdp = *v;
      // The pool is pruned by the flags as now stored, so when both protocol fields are given it
      // is pruned twice.
      prunePoolByProtoLocked(a);
    }
    if (auto v = c.allowTcp) {
      reconnect |= *v != st.allowTcp();
      st.AllowTcp = *v;
      prunePoolByProtoLocked(a);
    }
    if (auto v = c.confirmDisconnect) st.ConfirmDisconnect = *v;
    if (const auto& m = c.mode; m && (*m == "proxy" || *m == "tun")) {
      reconnect |= up && *m != st.Mode;
      st.Mode = *m;
      if (*m == "tun") {
        st.SysProxy = false;
        proxyOff = true;
      }
    }
    if (const auto& p = c.routingProfile; p && isKnownProfile(*p)) {
      // antifilter is stored as proxy-all, and BypassRu then follows the stored profile.
      const std::string stored = *p == "antifilter" ? "proxy-all" : *p;
      reconnect |= up && stored != st.RoutingProfile;
      st.RoutingProfile = stored;
      st.BypassRu = stored == "bypass-ru";
    }
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  // This runs outside mu, after the save.
  if (proxyOff) host::switchSystemProxyOff();
  if (reconnect) (void)requestConnect(a);  // a failed reconnect shows on the status line
  return out;
}

}  // namespace tolvo::engine
