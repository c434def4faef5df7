// The power button's two routes: connect and disconnect.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "base/json.h"
#include "base/ports.h"
#include "base/task.h"
#include "base/text.h"
#include "engine/connect.h"
#include "engine/connect_pending.h"
#include "engine/fastest.h"
#include "engine/filter_actions.h"
#include "engine/latency.h"
#include "engine/pool_upkeep.h"
#include "engine/recovery.h"
#include "host/autostart.h"
#include "host/system_proxy.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"

namespace tolvo::api {

void handleConnect(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  // The health loop holds off while the wish is set but the core not yet started.
  engine::PendingConnect pending(a);
  const auto body = BodyMembers::read(req, {}, {"filter", "fastest"});
  const bool filter = body.flag("filter").value_or(false);
  const bool fastest = body.flag("fastest").value_or(true);
  engine::resetRecoverCounters(a);
  a.wantConnected = true;
  {
    std::lock_guard lock(a.mu);
    // A connect from the window always uses TUN mode.
    if (a.state.Mode != "tun") {
      a.state.Mode = "tun";
      (void)a.saveErr();  // a failed save shows on the status line itself
    }
  }
  // The choice may fail; the connect goes on with the link already chosen.
  if (filter) {
    if (auto st = engine::selectFilteredFastestOpts(a, a.alive.load()); !st)
      a.setStatus("Фильтр: " + app::shortErr(st.error()) + " · подключаю…");
  } else if (fastest) {
    if (auto st = engine::ensureFastestWorking(a); !st)
      a.setStatus("Быстрый: " + app::shortErr(st.error()) + " · подключаю…");
  }
  a.stickActiveRaw = true;
  auto disconnected = [&res] { writeJSON(res, nlohmann::json{{"ok", true}, {"status", "Отключено"}}); };
  if (!a.wantConnected.load()) return disconnected();
  if (auto st = engine::connectNow(a); !st) {
    // A disconnect that came during the connect is the answer, not the connect's "отключено",
    // even when a newer connect wishes the tunnel again.
    if (engine::cutShort(st.error()) || !a.wantConnected.load()) return disconnected();
    writeRefusal(res, 400, st.error().text());
    return;
  }
  std::string status;
  {
    std::lock_guard lock(a.mu);
    status = a.status;
  }
  writeJSON(res, nlohmann::json{{"ok", true}, {"status", status}});
}

// Answered at once, even while a connect waits on a fetch, a download or a password prompt: the
// stop takes only mu, and the connect, finding the wish gone at its next check, stops whatever it
// started. The stop in the connect's order (connectMu, then mu) follows in a task of its own, so
// that what a connect under way leaves behind (a status, the system proxy) is undone after it.
void handleDisconnect(ApiContext& ctx, const Request&, Reply& res) {
  app::App& a = ctx.app;
  a.wantConnected = false;
  engine::resetRecoverCounters(a);
  {
    std::lock_guard lock(a.mu);
    engine::cutConnectLocked(a);
    (void)engine::stopLocked(a);  // stopping cannot fail
    a.status = "Отключено";
  }
  host::switchSystemProxyOff();
  writeJSON(res, nlohmann::json{{"ok", true}});
  a.engineTasks.start([&a](std::stop_token) {
    {
      std::lock_guard order(a.connectMu);
      std::lock_guard lock(a.mu);
      // A connect asked for since then is the user's newer wish.
      if (a.wantConnected.load()) return;
      if (a.proc) (void)engine::stopLocked(a);  // stopping cannot fail
      a.status = "Отключено";
    }
    if (!a.wantConnected.load()) host::switchSystemProxyOff();
  });
  if (ctx.afterDisconnect) ctx.afterDisconnect();
}

}  // namespace tolvo::api

namespace tolvo::api {

namespace {

std::string currentStatus(app::App& a) {
  std::lock_guard lock(a.mu);
  return a.status;
}

}  // namespace

void handleGames(ApiContext& ctx, const Request&, Reply& res) {
  app::App& a = ctx.app;
  engine::PendingConnect pending(a);
  std::string oldMode, oldProfile;
  {
    std::lock_guard lock(a.mu);
    oldMode = a.state.Mode;
    oldProfile = a.state.RoutingProfile;
    a.state.PreferFastest = true;
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  engine::resetRecoverCounters(a);
  a.wantConnected = true;
  a.setStatus("Игровой Режим · фильтр без обрыва…");
  std::optional<base::Error> filterErr;
  if (auto st = engine::selectFilteredFastestOpts(a, true); !st) {
    filterErr = st.error();
    a.setStatus("Игровой Режим · фильтр: " + app::shortErr(st.error()));
  }
  std::string activeRaw, connectedRaw;
  bool up;
  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "tun";
    a.state.RoutingProfile = "proxy-all";
    a.state.SysProxy = false;
    (void)a.saveErr();  // a failed save shows on the status line itself
    if (const app::Sub* s = a.state.activeSub()) activeRaw = s->ActiveRaw;
    up = a.alive.load();
    connectedRaw = a.connectedRaw;
  }
  host::switchSystemProxyOff();
  bool reconnect = !up || oldMode != "tun" || oldProfile != "proxy-all";
  if (!reconnect) {
    const std::string trimmed = base::trim(activeRaw);
    reconnect = !trimmed.empty() && !links::sameTunnelEndpoint(trimmed, connectedRaw);
  }
  auto disconnected = [&res] {
    writeJSON(res, nlohmann::json{{"ok", true}, {"status", "Отключено"}, {"reconnected", false}});
  };
  if (!a.wantConnected.load()) return disconnected();
  std::string mode = "tun";
  if (reconnect) {
    a.stickActiveRaw = true;
    if (auto first = engine::connectNow(a); !first) {
      // A disconnect ended the connect: TUN did not fail, so proxy mode is no fall-back.
      if (engine::cutShort(first.error()) || !a.wantConnected.load()) return disconnected();
      {
        std::lock_guard lock(a.mu);
        a.state.Mode = "proxy";
        a.state.SysProxy = true;
        a.status = "Игровой Режим · TUN недоступен — прокси…";
        (void)a.saveErr();  // a failed save shows on the status line itself
      }
      a.stickActiveRaw = true;
      if (auto second = engine::connectNow(a); !second) {
        if (engine::cutShort(second.error())) return disconnected();
        writeRefusal(res, 400, first.error().text());
        return;
      }
      mode = "proxy";
    } else {
      std::lock_guard lock(a.mu);
      mode = a.state.Mode;
    }
  } else {
    std::string name;
    auto n = links::parseEndpoint(activeRaw.empty() ? connectedRaw : activeRaw);
    if (n) name = n->Name;
    std::lock_guard lock(a.mu);
    a.status =
        "Игровой Режим · " + (name.empty() ? std::string("текущий ключ") : name) + " · без переподключения";
  }
  nlohmann::json out{{"ok", true},
                     {"status", currentStatus(a)},
                     {"reconnected", reconnect},
                     {"mode", mode},
                     {"routing_profile", "proxy-all"}};
  if (filterErr) out["filter_error"] = filterErr->text();
  writeJSON(res, out);
}

void handleProxy(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  bool enabled = BodyMembers::read(req, {}, {"enabled"}).flag("enabled").value_or(false);
  bool tun, up, bypass;
  {
    std::lock_guard lock(a.mu);
    tun = a.state.Mode == "tun";
    if (tun) enabled = false;
    a.state.SysProxy = enabled;
    up = a.alive.load();
    bypass = a.state.RoutingProfile == "bypass-ru";
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  if (tun || !enabled)
    host::switchSystemProxyOff();
  else if (up)
    host::switchSystemProxyOn(bypass);
  writeJSON(res, nlohmann::json{{"ok", true}});
}

void handleOptions(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  const auto body = BodyMembers::read(
      req, {"mode", "routing_profile"},
      {"bypass_ru", "auto_refresh", "prefer_fastest", "auto_update", "auto_start", "auto_connect",
       "auto_failover", "tls_fragment", "allow_udp", "allow_tcp", "confirm_disconnect"});
  const auto udp = body.flag("allow_udp"), tcp = body.flag("allow_tcp");
  const auto mode = body.optText("mode");
  const auto profile = body.optText("routing_profile");

  bool reconnect = false, proxyOff = false;
  std::optional<base::Error> autostartErr;
  {
    std::unique_lock lock(a.mu);
    app::State& st = a.state;
    // Checked before anything is applied, so a refusal leaves no option or autostart entry changed.
    if ((udp || tcp) && !udp.value_or(st.allowUdp()) && !tcp.value_or(st.allowTcp())) {
      lock.unlock();
      writeRefusal(res, 400, "Нужен хотя бы один протокол: UDP или TCP");
      return;
    }
    const bool up = a.alive.load();
    if (auto v = body.flag("bypass_ru")) {
      reconnect |= up && *v != st.bypassRu();
      st.BypassRu = *v;
      if (*v)
        st.RoutingProfile = "bypass-ru";
      else if (st.RoutingProfile == "bypass-ru")
        st.RoutingProfile = "proxy-all";
    }
    if (auto v = body.flag("auto_refresh")) st.AutoRefresh = *v;
    if (auto v = body.flag("prefer_fastest")) st.PreferFastest = *v;
    if (auto v = body.flag("auto_update")) st.AutoUpdate = *v;
    if (auto v = body.flag("auto_start")) {
      st.AutoStart = *v;
      if (auto s = host::setAutostart(*v, a.dir); !s) {
        a.status = "Автозапуск: " + app::shortErr(s.error());
        autostartErr = s.error();
      } else {
        a.status = *v ? "Автозапуск включён" : "Автозапуск выключен";
      }
    }
    if (auto v = body.flag("auto_connect")) st.AutoConnect = *v;
    if (auto v = body.flag("auto_failover")) st.AutoFailover = *v;
    if (auto v = body.flag("tls_fragment")) {
      reconnect |= up && *v != st.tlsFragment();
      st.TlsFragment = *v;
    }
    if (udp) {
      reconnect |= *udp != st.allowUdp();
      st.AllowUdp = *udp;
      engine::prunePoolByProtoLocked(a);
    }
    if (tcp) {
      reconnect |= *tcp != st.allowTcp();
      st.AllowTcp = *tcp;
      engine::prunePoolByProtoLocked(a);
    }
    if (auto v = body.flag("confirm_disconnect")) st.ConfirmDisconnect = *v;
    if (mode && (*mode == "proxy" || *mode == "tun")) {
      reconnect |= up && *mode != st.Mode;
      st.Mode = *mode;
      if (*mode == "tun") {
        st.SysProxy = false;
        proxyOff = true;
      }
    }
    if (profile && (*profile == "bypass-ru" || *profile == "proxy-all" || *profile == "antifilter")) {
      const std::string stored = *profile == "antifilter" ? "proxy-all" : *profile;
      reconnect |= up && stored != st.RoutingProfile;
      st.RoutingProfile = stored;
      st.BypassRu = stored == "bypass-ru";
    }
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  if (proxyOff) host::switchSystemProxyOff();
  // Without the wish to be connected this connect only stops what runs.
  if (reconnect) (void)engine::connectNow(a);
  if (autostartErr)
    writeJSON(res, nlohmann::json{{"ok", false}, {"error", autostartErr->text()}});
  else
    writeJSON(res, nlohmann::json{{"ok", true}});
}

void handlePing(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  const bool fastest = BodyMembers::read(req, {}, {"fastest"}).flag("fastest").value_or(false);
  std::vector<std::string> links;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub()) links = s->workingNodes();
  }
  const auto measured = engine::measureLatencies(a, links);
  nlohmann::json results = nlohmann::json::array();
  std::string best;
  int64_t bestMs = -1;
  for (const auto& raw : links) {
    auto it = measured.find(raw);
    const int64_t ms = it == measured.end() ? -1 : it->second;
    results.push_back({{"raw", raw}, {"ms", ms}});
    if (ms >= 0 && (bestMs < 0 || ms < bestMs)) {
      bestMs = ms;
      best = raw;
    }
  }
  bool written = false;
  {
    std::lock_guard lock(a.mu);
    a.latMs = measured;
    if (fastest && !best.empty()) {
      app::State& st = a.state;
      if (st.ActiveID.empty() && !st.Subs.empty()) st.ActiveID = st.Subs.front().ID;
      for (auto& s : st.Subs)
        if (s.ID == st.ActiveID) {
          s.ActiveRaw = best;
          written = true;
          break;
        }
      if (written) (void)a.saveErr();  // a failed save shows on the status line itself
    }
  }
  if (written) {
    engine::resetRecoverCounters(a);
    a.wantConnected = true;
    a.stickActiveRaw = true;
    // The reply tells of the choice; a failed connect shows on the status line.
    (void)engine::connectNow(a);
  }
  writeJSON(
      res,
      nlohmann::json{
          {"ok", true}, {"results", results}, {"best", written ? best : std::string()}, {"best_ms", bestMs}});
}

}  // namespace tolvo::api
