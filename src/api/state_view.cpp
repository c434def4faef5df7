/*
 * Builds the JSON state view for the state route in two ways. stateViewLocked assembles one Json
 * object. StateViewMemo::replyLocked instead sends the reply as a list of text parts and caches
 * the costly `subs`, `nodes` and `latency_ms` texts between calls. Both take their cheap fields
 * from viewPartsLocked, which splits them into head, middle and tail around those three parts.
 * Every function here expects mu held, which handleState takes for the whole reply.
 */
#include "api/routes.h"
#include "base/build_identity.h"
#include "base/text.h"
#include "engine/session_traffic.h"
#include "host/tun_caps.h"
#include "host/underlay.h"
#include "links/node.h"
#include "links/share_link.h"
#include "subscription/account_texts.h"
#include "subscription/device_note.h"

namespace tolvo::api {
namespace {

// The view's values around its large parts: those between `subs` and `nodes` (head), between
// `nodes` and `latency_ms` (middle), and after `latency_ms` (tail).
struct ViewParts {
  base::Json head = base::Json::object();
  base::Json middle = base::Json::object();
  base::Json tail = base::Json::object();
};

// Takes `subs` from the full serialised state, so it matches how State writes its subscriptions;
// the rest of that output is thrown away.
base::Json subsJson(const app::State& st) {
  return app::stateToJson(st)["subs"];
}

// No active subscription gives an empty array, and a working link that fails to parse is left out
// without an error.
base::Json nodesJson(const app::Sub* active) {
  base::Json nodes = base::Json::array();
  if (active)
    for (const auto& raw : active->workingNodes())
      if (auto n = links::parseEndpoint(raw)) nodes.push_back(links::nodeToJson(*n));
  return nodes;
}

base::Json latencyJson(const std::map<std::string, int64_t>& latMs) {
  base::Json lat = base::Json::object();
  for (const auto& [raw, ms] : latMs) lat[raw] = ms;
  return lat;
}

ViewParts viewPartsLocked(app::App& a) {
  const app::State& st = a.state;
  const app::Sub* active = st.activeSub();
  const bool running = a.alive.load();

  std::string connected, selected;
  // While running, connected is the trimmed connectedRaw, falling back to the active
  // subscription's ActiveRaw, and selected follows it. When stopped, connected stays empty and
  // selected is the stored ActiveRaw.
  if (running) {
    connected = base::trim(a.connectedRaw);
    if (connected.empty() && active) connected = active->ActiveRaw;
    selected = connected;
  } else if (active) {
    selected = active->ActiveRaw;
  }

  const std::string deviceNote = subscription::deviceNote();
  // A non-empty device note replaces the status line only while the tunnel is not running.
  const std::string status = !deviceNote.empty() && !running ? deviceNote : a.status;

  // When not running, these stay zero and the underlay label stays empty.
  int64_t connectedAt = 0, sessionUp = 0, sessionDown = 0;
  std::string underlay;
  if (running) {
    connectedAt = a.connectedAt.load();
    underlay = host::underlayLabel();
    // Under mu, as the reply is built; the query's own time limit bounds the hold.
    const links::Traffic traffic = engine::querySessionTraffic(a);
    sessionUp = traffic.up;
    sessionDown = traffic.down;
  }

  const bool tunCaps = host::tunCapsReady(a.dir);
  // One second count feeds both the cards and the chip; for example, unixMs 1700000000123 gives
  // nowSec 1700000000.
  const int64_t nowSec = a.clock->unixMs() / 1000;
  const subscription::AccountCards cards = subscription::accountCards(st, nowSec);
  const std::string chip = subscription::accountChipText(st, nowSec);

  ViewParts v;
  base::Json& h = v.head;
  h["active_id"] = st.ActiveID;
  h["sysproxy"] = st.SysProxy;
  h["bypass_ru"] = st.bypassRu();
  h["auto_refresh"] = st.autoRefresh();
  h["prefer_fastest"] = st.preferFastest();
  h["auto_update"] = st.autoUpdate();
  h["auto_start"] = st.autoStart();
  h["mode"] = st.Mode;
  h["routing_profile"] = st.RoutingProfile;
  h["auto_connect"] = st.AutoConnect;
  h["tun_supported"] = true;
  h["tun_caps"] = tunCaps;
  h["status"] = status;
  h["running"] = running;
  base::Json& m = v.middle;
  m["selected"] = selected;
  m["connected"] = connected;
  m["platform"] = "Linux";
  base::Json& t = v.tail;
  t["app_version"] = base::kVersionCode;
  t["app_version_name"] = base::kVersionName;
  t["expire_at"] = st.ExpireAt;
  t["days_left"] = st.DaysLeft;
  t["used_gb"] = st.UsedGb;
  t["traffic_gb"] = st.TrafficGb;
  t["account_enabled"] = st.accountEnabled();
  t["block_reason"] = st.BlockReason;
  t["devices_used"] = st.DevicesUsed;
  t["ip_limit"] = st.IpLimit;
  t["cabinet_url"] = st.CabinetURL;
  t["account_name"] = st.AccountName;
  t["account_chip"] = chip;
  t["account_plan"] = cards.plan;
  t["account_expiry"] = cards.expiry;
  t["account_devices"] = cards.devices;
  t["account_traffic"] = cards.traffic;
  t["quota_pct"] = cards.quotaPct;
  t["account_admin"] = st.AccountAdmin;
  t["auto_failover"] = st.autoFailover();
  t["tls_fragment"] = st.tlsFragment();
  t["allow_udp"] = st.allowUdp();
  t["allow_tcp"] = st.allowTcp();
  t["confirm_disconnect"] = st.confirmDisconnect();
  t["connected_at_ms"] = connectedAt;
  t["session_up"] = sessionUp;
  t["session_down"] = sessionDown;
  t["underlay"] = underlay;
  t["metered"] = false;
  return v;
}

// The members of a compact JSON object without its braces.
std::string members(const base::Json& obj) {
  // A compact dump is cut by its first and last character, so {"a":1,"b":2} gives "a":1,"b":2 and
  // an empty object gives an empty string.
  std::string text = base::dumpJSON(obj, -1);
  return text.substr(1, text.size() - 2);
}

// The cached parts are held as shared constant strings, so a later reply reuses them without
// writing them again.
std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

// Gives the same members as replyLocked's output, as a Json object, but rebuilds subs, nodes and
// latencies on every call.
base::Json stateViewLocked(app::App& a) {
  ViewParts v = viewPartsLocked(a);
  base::Json out = base::Json::object();
  out["subs"] = subsJson(a.state);
  for (auto& [k, val] : v.head.items()) out[k] = val;
  out["nodes"] = nodesJson(a.state.activeSub());
  for (auto& [k, val] : v.middle.items()) out[k] = val;
  out["latency_ms"] = latencyJson(a.latMs);
  for (auto& [k, val] : v.tail.items()) out[k] = val;
  return out;
}

void StateViewMemo::replyLocked(app::App& a, Reply& res) {
  const app::State& st = a.state;
  // The list and the active choice are the whole input of `subs` and `nodes`, the costly parts
  // (every link written, every working link parsed); comparing them costs far less.
  if (!listValid_ || st.Subs != subs_ || st.SubsNil != subsNil_ || st.ActiveID != activeID_) {
    // listValid_ starts false, so the first reply always builds both parts. subsPart_ opens the
    // body with the brace and the `subs` key and ends in a comma, so the head members follow it
    // directly.
    subsPart_ = shared("{\"subs\":" + base::dumpJSON(subsJson(st), -1) + ",");
    nodesPart_ = shared(base::dumpJSON(nodesJson(st.activeSub()), -1) + ",");
    subs_ = st.Subs;
    subsNil_ = st.SubsNil;
    activeID_ = st.ActiveID;
    listValid_ = true;
  }
  // Latencies are compared by map equality with the copy saved at the last rebuild. latPart_
  // carries no comma, because the tail part begins with one.
  if (!latValid_ || a.latMs != lat_) {
    latPart_ = shared(base::dumpJSON(latencyJson(a.latMs), -1));
    lat_ = a.latMs;
    latValid_ = true;
  }
  // The cheap fields, including the session traffic query, are computed again on every reply.
  const ViewParts v = viewPartsLocked(a);
  res.status = 200;
  res.contentType = "application/json; charset=utf-8";
  // The body is cleared so the reply is only the parts, joined in order as
  // {"subs":S,head,"nodes":N,middle,"latency_ms":L,tail}\n.
  res.body.clear();
  res.parts = {subsPart_,  shared(members(v.head) + ",\"nodes\":"),
               nodesPart_, shared(members(v.middle) + ",\"latency_ms\":"),
               latPart_,   shared("," + members(v.tail) + "}\n")};
}

void handleState(ApiContext& ctx, const Request&, Reply& res) {
  // mu stays held for the whole reply, the session traffic query included.
  std::lock_guard lock(ctx.app.mu);
  ctx.stateMemo->replyLocked(ctx.app, res);
}

}  // namespace tolvo::api
