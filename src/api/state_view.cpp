#include "api/routes.h"
#include "base/build_identity.h"
#include "base/text.h"
#include "host/tun_caps.h"
#include "host/underlay.h"
#include "links/node.h"
#include "links/share_link.h"
#include "subscription/account_texts.h"
#include "subscription/device_note.h"

namespace tolvo::api {

base::Json stateViewLocked(app::App& a) {
  const app::State& st = a.state;
  const app::Sub* active = st.activeSub();
  const bool running = a.alive.load();

  base::Json nodes = base::Json::array();
  if (active)
    for (const auto& raw : active->workingNodes())
      if (auto n = links::parseEndpoint(raw)) nodes.push_back(links::nodeToJson(*n));

  std::string connected, selected;
  if (running) {
    connected = base::trim(a.connectedRaw);
    if (connected.empty() && active) connected = active->ActiveRaw;
    selected = connected;
  } else if (active) {
    selected = active->ActiveRaw;
  }

  base::Json lat = base::Json::object();
  for (const auto& [raw, ms] : a.latMs) lat[raw] = ms;

  const std::string deviceNote = subscription::deviceNote();
  const std::string status = !deviceNote.empty() && !running ? deviceNote : a.status;

  int64_t connectedAt = 0, sessionUp = 0, sessionDown = 0;
  std::string underlay;
  if (running) {
    connectedAt = a.connectedAt.load();
    underlay = host::underlayLabel();
  }

  const bool tunCaps = host::tunCapsReady(a.dir);
  const int64_t nowSec = a.clock->nowMs() / 1000;
  const subscription::AccountCards cards = subscription::accountCards(st, nowSec);
  const std::string chip = subscription::accountChipText(st, nowSec);

  base::Json out = base::Json::object();
  base::Json stored = app::stateToJson(st);
  out["subs"] = stored["subs"];
  out["active_id"] = st.ActiveID;
  out["sysproxy"] = st.SysProxy;
  out["bypass_ru"] = st.bypassRu();
  out["auto_refresh"] = st.autoRefresh();
  out["prefer_fastest"] = st.preferFastest();
  out["auto_update"] = st.autoUpdate();
  out["auto_start"] = st.autoStart();
  out["mode"] = st.Mode;
  out["routing_profile"] = st.RoutingProfile;
  out["auto_connect"] = st.AutoConnect;
  out["tun_supported"] = true;
  out["tun_caps"] = tunCaps;
  out["status"] = status;
  out["running"] = running;
  out["nodes"] = nodes;
  out["selected"] = selected;
  out["connected"] = connected;
  out["platform"] = "Linux";
  out["latency_ms"] = lat;
  out["app_version"] = base::kVersionCode;
  out["app_version_name"] = base::kVersionName;
  out["expire_at"] = st.ExpireAt;
  out["days_left"] = st.DaysLeft;
  out["used_gb"] = st.UsedGb;
  out["traffic_gb"] = st.TrafficGb;
  out["account_enabled"] = st.accountEnabled();
  out["block_reason"] = st.BlockReason;
  out["devices_used"] = st.DevicesUsed;
  out["ip_limit"] = st.IpLimit;
  out["cabinet_url"] = st.CabinetURL;
  out["account_name"] = st.AccountName;
  out["account_chip"] = chip;
  out["account_plan"] = cards.plan;
  out["account_expiry"] = cards.expiry;
  out["account_devices"] = cards.devices;
  out["account_traffic"] = cards.traffic;
  out["quota_pct"] = cards.quotaPct;
  out["account_admin"] = st.AccountAdmin;
  out["auto_failover"] = st.autoFailover();
  out["tls_fragment"] = st.tlsFragment();
  out["allow_udp"] = st.allowUdp();
  out["allow_tcp"] = st.allowTcp();
  out["confirm_disconnect"] = st.confirmDisconnect();
  out["connected_at_ms"] = connectedAt;
  out["session_up"] = sessionUp;
  out["session_down"] = sessionDown;
  out["underlay"] = underlay;
  out["metered"] = false;
  return out;
}

void handleState(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(ctx.app.mu);
  writeJSON(res, stateViewLocked(ctx.app));
}

}  // namespace tolvo::api
