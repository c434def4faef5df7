// The connection and option routes: the power button, game mode, the proxy switch, the options and
// the latency test.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "base/json.h"
#include "base/ports.h"
#include "base/status_texts.h"
#include "base/task.h"
#include "base/text.h"
#include "engine/connect.h"
#include "engine/connect_actions.h"
#include "engine/connect_request.h"
#include "engine/latency.h"
#include "engine/option_changes.h"
#include "engine/recovery.h"
#include "host/system_proxy.h"

namespace tolvo::api {

void handleConnect(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  const auto body = BodyMembers::read(req, {}, {"filter", "fastest"});
  const engine::WindowConnect ask{body.flag("filter").value_or(false), body.flag("fastest").value_or(true)};
  if (auto st = engine::connectFromWindow(a, ask); !st) {
    // A disconnect that came during the connect is the answer, not the connect's "отключено",
    // even when a newer connect wishes the tunnel again.
    if (engine::endedByDisconnect(a, st))
      return writeJSON(res, nlohmann::json{{"ok", true}, {"status", base::kStatusDisconnected}});
    return writeRefusal(res, 400, st.error().text());
  }
  writeJSON(res, nlohmann::json{{"ok", true}, {"status", a.currentStatus()}});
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
    a.status = base::kStatusDisconnected;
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
      a.status = base::kStatusDisconnected;
    }
    if (!a.wantConnected.load()) host::switchSystemProxyOff();
  });
  if (ctx.afterDisconnect) ctx.afterDisconnect();
}

void handleGames(ApiContext& ctx, const Request&, Reply& res) {
  const engine::GameModeOutcome out = engine::enterGameMode(ctx.app);
  if (out.disconnected)
    return writeJSON(
        res, nlohmann::json{{"ok", true}, {"status", base::kStatusDisconnected}, {"reconnected", false}});
  if (out.refused) return writeRefusal(res, 400, out.refused->text());
  nlohmann::json reply{{"ok", true},
                       {"status", out.status},
                       {"reconnected", out.reconnected},
                       {"mode", out.mode},
                       {"routing_profile", "proxy-all"}};
  if (out.filterError) reply["filter_error"] = out.filterError->text();
  writeJSON(res, reply);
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
  using Flag = std::optional<bool> engine::OptionChanges::*;
  static constexpr std::pair<const char*, Flag> kFlags[] = {
      {"bypass_ru", &engine::OptionChanges::bypassRu},
      {"auto_refresh", &engine::OptionChanges::autoRefresh},
      {"prefer_fastest", &engine::OptionChanges::preferFastest},
      {"auto_update", &engine::OptionChanges::autoUpdate},
      {"auto_start", &engine::OptionChanges::autoStart},
      {"auto_connect", &engine::OptionChanges::autoConnect},
      {"auto_failover", &engine::OptionChanges::autoFailover},
      {"tls_fragment", &engine::OptionChanges::tlsFragment},
      {"allow_udp", &engine::OptionChanges::allowUdp},
      {"allow_tcp", &engine::OptionChanges::allowTcp},
      {"confirm_disconnect", &engine::OptionChanges::confirmDisconnect},
  };
  const auto body = BodyMembers::read(
      req, {"mode", "routing_profile"},
      {"bypass_ru", "auto_refresh", "prefer_fastest", "auto_update", "auto_start", "auto_connect",
       "auto_failover", "tls_fragment", "allow_udp", "allow_tcp", "confirm_disconnect"});
  engine::OptionChanges c;
  for (const auto& [key, member] : kFlags) c.*member = body.flag(key);
  c.mode = body.optText("mode");
  c.routingProfile = body.optText("routing_profile");
  const engine::OptionsOutcome out = engine::applyOptionChanges(ctx.app, c);
  if (out.refusal) return writeRefusal(res, 400, *out.refusal);
  if (out.autostartError)
    writeJSON(res, nlohmann::json{{"ok", false}, {"error", out.autostartError->text()}});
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
  // Connects even when the user had disconnected.
  if (written)
    (void)engine::requestConnect(
        a, {.want = true,
            .freshStart = true,
            .stick = true});  // the reply tells of the choice; a failed connect shows its status
  writeJSON(
      res,
      nlohmann::json{
          {"ok", true}, {"results", results}, {"best", written ? best : std::string()}, {"best_ms", bestMs}});
}

}  // namespace tolvo::api
