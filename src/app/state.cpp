/*
 * Turns State into the JSON object stored on disk and back, and loads or peeks it through the
 * sealed-state functions. Writing runs stateToJson, which uses putOmitEmpty to leave out empty
 * values; reading runs stateFromJson, whose get helper throws on a wrong type so that a single
 * catch turns any bad value into an error. loadState then runs normalizeState, which fills absent
 * options and repairs values; peekState returns the decoded state without normalizing it.
 */
#include "app/state.h"

#include "app/sealed_state.h"
#include "base/files.h"
#include "base/text.h"
#include "host/autostart.h"
#include "links/share_link.h"

namespace tolvo::app {
namespace {

using base::Json;

// Keys marked "omitted when empty" are left out when the value is zero, false or empty.
template <class T>
void putOmitEmpty(Json& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) j[key] = v;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // An optional holding false is still written; only an absent one is left out, so a stored
    // false is not replaced on the next load by a default of true.
    if (v.has_value()) j[key] = *v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.empty()) j[key] = v;
  } else {
    // The remaining fields passed here are int64_t values, left out at zero.
    if (v != 0) j[key] = v;
  }
}

// Reads a key when present and not null; a value of another type throws, as a failed decode.
template <class T>
void get(const Json& j, const char* key, T& into) {
  auto it = j.find(key);
  // An absent or null key leaves the field at whatever value it already holds.
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::optional<bool>>) {
    into = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Checked first so that 1.5 fails instead of being truncated to 1; a double field, below,
    // accepts any number, so 3 reads as 3.0.
    if (!it->is_number_integer())
      throw Json::type_error::create(302, std::string("not an integer: ") + key, &*it);
    into = it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) throw Json::type_error::create(302, std::string("not a number: ") + key, &*it);
    into = it->template get<double>();
  } else {
    into = it->template get<T>();
  }
}

Sub subFromJson(const Json& j) {
  // Thrown rather than returned, so the catch in stateFromJson reports it like any other wrong
  // type.
  if (!j.is_object()) throw Json::type_error::create(302, "sub is not an object", &j);
  Sub s;
  get(j, "id", s.ID);
  get(j, "url", s.URL);
  get(j, "label", s.Label);
  get(j, "nodes", s.Nodes);
  get(j, "filtered", s.Filtered);
  get(j, "active_raw", s.ActiveRaw);
  get(j, "expire_at", s.ExpireAt);
  get(j, "used_bytes", s.UsedBytes);
  get(j, "total_bytes", s.TotalBytes);
  return s;
}

}  // namespace

std::vector<std::string> Sub::workingNodes() const {
  if (!Filtered.empty()) {
    std::vector<std::string> kept;
    // Follows Filtered's order and keeps only links still in Nodes: Nodes [a,b,c] with Filtered
    // [c,x,a] gives [c,a], while Filtered [x] gives all of [a,b,c].
    for (const auto& f : Filtered)
      for (const auto& n : Nodes)
        if (n == f) {
          kept.push_back(f);
          break;
        }
    if (!kept.empty()) return kept;
  }
  return Nodes;
}

Sub* State::activeSub() {
  if (Subs.empty()) return nullptr;
  for (auto& s : Subs)
    if (s.ID == ActiveID) return &s;
  // An ActiveID that matches no subscription, an empty one included, falls back to the first.
  return &Subs.front();
}

const Sub* State::activeSub() const {
  // Casting away const is harmless because the non-const overload only reads.
  return const_cast<State*>(this)->activeSub();
}

Json subToJson(const Sub& s) {
  Json j = Json::object();
  // These keys are written even when empty; only the ones passed to putOmitEmpty are omitted.
  j["id"] = s.ID;
  j["url"] = s.URL;
  j["label"] = s.Label;
  j["nodes"] = s.Nodes;
  putOmitEmpty(j, "filtered", s.Filtered);
  j["active_raw"] = s.ActiveRaw;
  putOmitEmpty(j, "expire_at", s.ExpireAt);
  putOmitEmpty(j, "used_bytes", s.UsedBytes);
  putOmitEmpty(j, "total_bytes", s.TotalBytes);
  return j;
}

Json stateToJson(const State& s) {
  Json j = Json::object();
  // Null only when there are no subscriptions and SubsNil is set; a non-empty list is always
  // written as an array.
  if (s.Subs.empty() && s.SubsNil) {
    j["subs"] = nullptr;
  } else {
    j["subs"] = Json::array();
    for (const auto& sub : s.Subs) j["subs"].push_back(subToJson(sub));
  }
  j["active_id"] = s.ActiveID;
  j["sysproxy"] = s.SysProxy;
  putOmitEmpty(j, "bypass_ru", s.BypassRu);
  putOmitEmpty(j, "auto_refresh", s.AutoRefresh);
  putOmitEmpty(j, "prefer_fastest", s.PreferFastest);
  putOmitEmpty(j, "auto_update", s.AutoUpdate);
  putOmitEmpty(j, "auto_start", s.AutoStart);
  j["mode"] = s.Mode;
  j["routing_profile"] = s.RoutingProfile;
  j["auto_connect"] = s.AutoConnect;
  putOmitEmpty(j, "resume_after_ota", s.ResumeAfterOTA);
  putOmitEmpty(j, "expire_at", s.ExpireAt);
  putOmitEmpty(j, "used_bytes", s.UsedBytes);
  putOmitEmpty(j, "total_bytes", s.TotalBytes);
  putOmitEmpty(j, "account_enabled", s.AccountEnabled);
  putOmitEmpty(j, "block_reason", s.BlockReason);
  putOmitEmpty(j, "days_left", s.DaysLeft);
  if (s.UsedGb != 0) j["used_gb"] = s.UsedGb;
  if (s.TrafficGb != 0) j["traffic_gb"] = s.TrafficGb;
  putOmitEmpty(j, "devices_used", s.DevicesUsed);
  putOmitEmpty(j, "ip_limit", s.IpLimit);
  putOmitEmpty(j, "cabinet_url", s.CabinetURL);
  putOmitEmpty(j, "account_name", s.AccountName);
  putOmitEmpty(j, "account_plan", s.AccountPlan);
  putOmitEmpty(j, "account_plan_id", s.AccountPlanID);
  putOmitEmpty(j, "account_admin", s.AccountAdmin);
  putOmitEmpty(j, "account_trial", s.AccountTrial);
  putOmitEmpty(j, "auto_failover", s.AutoFailover);
  putOmitEmpty(j, "tls_fragment", s.TlsFragment);
  putOmitEmpty(j, "allow_udp", s.AllowUdp);
  putOmitEmpty(j, "allow_tcp", s.AllowTcp);
  putOmitEmpty(j, "confirm_disconnect", s.ConfirmDisconnect);
  putOmitEmpty(j, "expiry_notice_kind", s.ExpiryNoticeKind);
  putOmitEmpty(j, "expiry_notice_expire", s.ExpiryNoticeExpire);
  putOmitEmpty(j, "sub_mirrors", s.SubMirrors);
  putOmitEmpty(j, "last_good_sub_url", s.LastGoodSubURL);
  putOmitEmpty(j, "tolvo_public_id", s.TolvoPublicID);
  putOmitEmpty(j, "tolvo_access", s.TolvoAccess);
  putOmitEmpty(j, "tolvo_refresh", s.TolvoRefresh);
  putOmitEmpty(j, "control_origins", s.ControlOrigins);
  putOmitEmpty(j, "last_good_control_origin", s.LastGoodControlOrigin);
  if (!s.LatCache.empty()) {
    Json lc = Json::object();
    // Only ms and at are stored; measuredAt belongs to the current run and is not written.
    for (const auto& [k, e] : s.LatCache) lc[k] = Json{{"ms", e.ms}, {"at", e.at}};
    j["lat_cache"] = lc;
  }
  return j;
}

std::string stateFileText(const State& s) {
  return base::dumpJSON(stateToJson(s), 2);
}

base::Result<State> stateFromJson(std::string_view text) {
  auto parsed = base::parseJSON(text, base::kStateJson);
  // A TooLarge failure keeps its cause; every other parse failure and a non-object share one
  // message.
  if (!parsed && parsed.error().is(base::ErrorKind::TooLarge))
    return base::Error::wrap("state", parsed.error());
  if (!parsed || !parsed->is_object()) return base::Error("state: не JSON-объект");
  const Json& j = *parsed;
  State s;
  try {
    auto subs = j.find("subs");
    if (subs != j.end() && !subs->is_null()) {
      if (!subs->is_array()) return base::Error("state: subs не список");
      // Cleared only when subs is present and not null, so an empty list reads back and is written
      // as [] again.
      s.SubsNil = false;
      for (const auto& e : *subs) s.Subs.push_back(subFromJson(e));
    }
    get(j, "active_id", s.ActiveID);
    get(j, "sysproxy", s.SysProxy);
    get(j, "bypass_ru", s.BypassRu);
    get(j, "auto_refresh", s.AutoRefresh);
    get(j, "prefer_fastest", s.PreferFastest);
    get(j, "auto_update", s.AutoUpdate);
    get(j, "auto_start", s.AutoStart);
    get(j, "mode", s.Mode);
    get(j, "routing_profile", s.RoutingProfile);
    get(j, "auto_connect", s.AutoConnect);
    get(j, "resume_after_ota", s.ResumeAfterOTA);
    get(j, "expire_at", s.ExpireAt);
    get(j, "used_bytes", s.UsedBytes);
    get(j, "total_bytes", s.TotalBytes);
    get(j, "account_enabled", s.AccountEnabled);
    get(j, "block_reason", s.BlockReason);
    get(j, "days_left", s.DaysLeft);
    get(j, "used_gb", s.UsedGb);
    get(j, "traffic_gb", s.TrafficGb);
    get(j, "devices_used", s.DevicesUsed);
    get(j, "ip_limit", s.IpLimit);
    get(j, "cabinet_url", s.CabinetURL);
    get(j, "account_name", s.AccountName);
    get(j, "account_plan", s.AccountPlan);
    get(j, "account_plan_id", s.AccountPlanID);
    get(j, "account_admin", s.AccountAdmin);
    get(j, "account_trial", s.AccountTrial);
    get(j, "auto_failover", s.AutoFailover);
    get(j, "tls_fragment", s.TlsFragment);
    get(j, "allow_udp", s.AllowUdp);
    get(j, "allow_tcp", s.AllowTcp);
    get(j, "confirm_disconnect", s.ConfirmDisconnect);
    get(j, "expiry_notice_kind", s.ExpiryNoticeKind);
    get(j, "expiry_notice_expire", s.ExpiryNoticeExpire);
    get(j, "sub_mirrors", s.SubMirrors);
    get(j, "last_good_sub_url", s.LastGoodSubURL);
    get(j, "tolvo_public_id", s.TolvoPublicID);
    get(j, "tolvo_access", s.TolvoAccess);
    get(j, "tolvo_refresh", s.TolvoRefresh);
    get(j, "control_origins", s.ControlOrigins);
    get(j, "last_good_control_origin", s.LastGoodControlOrigin);
    auto lc = j.find("lat_cache");
    if (lc != j.end() && !lc->is_null()) {
      if (!lc->is_object()) return base::Error("state: lat_cache не объект");
      for (const auto& [k, v] : lc->items()) {
        LatCacheEntry e;
        if (!v.is_null()) {
          if (!v.is_object()) return base::Error("state: lat_cache");
          get(v, "ms", e.ms);
          get(v, "at", e.at);
        }
        // A null entry is stored with ms and at both zero.
        s.LatCache[k] = e;
      }
    }
  } catch (const Json::exception& e) {
    // Every type mismatch thrown by get or subFromJson ends here, so one bad field fails the whole
    // decode.
    return base::Error(std::string("state: ") + e.what());
  }
  return s;
}

State defaultState() {
  State s;
  // Each option is given an explicit value here because loadState returns this state without
  // running normalizeState.
  s.BypassRu = false;
  s.AutoRefresh = s.PreferFastest = s.AutoUpdate = s.AccountEnabled = true;
  s.AutoFailover = s.TlsFragment = s.AllowUdp = s.AllowTcp = true;
  s.AutoStart = false;
  s.ConfirmDisconnect = false;
  s.Mode = "tun";
  s.RoutingProfile = "proxy-all";
  s.DevicesUsed = -1;
  return s;
}

void normalizeState(State& s, bool autostartExists) {
  // operator! on an optional tests presence: an absent value becomes false, and a stored false
  // stays as it is.
  if (!s.BypassRu) s.BypassRu = false;
  for (auto* opt : {&s.AutoRefresh, &s.PreferFastest, &s.AutoUpdate, &s.AccountEnabled, &s.AutoFailover,
                    &s.TlsFragment, &s.AllowUdp, &s.AllowTcp})
    if (!opt->has_value()) *opt = true;
  // Only an absent AutoStart follows the autostart entry on disk; a stored choice is kept.
  if (!s.AutoStart) s.AutoStart = autostartExists;
  if (!s.ConfirmDisconnect) s.ConfirmDisconnect = false;
  // Both options are set by now, so dereferencing is valid; turning off both UDP and TCP turns
  // both back on.
  if (!*s.AllowUdp && !*s.AllowTcp) s.AllowUdp = s.AllowTcp = true;

  if (s.Mode != "tun" && s.Mode != "proxy") s.Mode = "tun";
  // In tun mode the system proxy is always off.
  if (s.Mode == "tun") s.SysProxy = false;

  if (s.RoutingProfile == "antifilter") {
    s.RoutingProfile = "proxy-all";
    s.BypassRu = false;
  } else if (s.RoutingProfile != "bypass-ru" && s.RoutingProfile != "proxy-all") {
    // An unknown or empty profile follows BypassRu: with BypassRu true it becomes "bypass-ru",
    // otherwise "proxy-all". BypassRu was filled above, so it always holds a value.
    s.RoutingProfile = *s.BypassRu ? "bypass-ru" : "proxy-all";
  }

  // A label that merely repeats one of the subscription's own VLESS names says nothing.
  for (auto& sub : s.Subs) {
    // Both label and node name are trimmed, so " Fast " matches a node named "Fast".
    const std::string label = base::trim(sub.Label);
    if (label.empty()) continue;
    for (const auto& raw : sub.Nodes) {
      auto node = links::parseVless(raw);
      if (!node) continue;
      const std::string name = base::trim(node->Name);
      if (!name.empty() && name == label) {
        sub.Label.clear();
        break;
      }
    }
  }
}

bool stateOnDisk(const std::string& dir) {
  return base::pathExists(base::joinPath(dir, "state.json.enc")) ||
         base::pathExists(base::joinPath(dir, "state.json"));
}

LoadedState loadState(const std::string& dir) {
  // When reading or decoding fails, writable is true only if no state file existed, so a new
  // folder can be saved into while an unreadable stored state is not overwritten with defaults.
  const bool existed = stateOnDisk(dir);
  auto plain = openStateJSON(dir);
  base::Result<State> decoded = plain ? stateFromJson(*plain) : base::Result<State>(plain.error());
  if (!decoded) return {defaultState(), !existed};
  State s = std::move(decoded.value());
  normalizeState(s, host::autostartEnabled());
  return {std::move(s), true};
}

base::Result<State> peekState(const std::string& dir) {
  auto plain = readStateJSON(dir);
  if (!plain) {
    // NotFound passes through only when no state file exists; any other read failure becomes one
    // generic error.
    if (plain.error().kind() == base::ErrorKind::NotFound && !stateOnDisk(dir)) return plain.error();
    return base::Error("повреждённый state");
  }
  // Not normalized: options absent from the file stay empty, and the State accessors supply their
  // defaults.
  return stateFromJson(*plain);
}

}  // namespace tolvo::app
