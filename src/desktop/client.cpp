/*
 * Talks to the loopback API with a token header. apiCall sends one action, a POST when given a
 * JSON body, and turns error replies into messages, with a device-limit error for three codes.
 * fetchState reads /api/state, decodes it with decodeUiState and hands the result to onState_.
 * decodeUiState is strict about kinds: any member of the wrong kind fails the whole decode.
 * fetchState reuses a kept HttpClient when no other fetch holds it, and every other request uses a
 * fresh client.
 */
#include "desktop/client.h"

#include <limits>
#include <stdexcept>

#include "base/http.h"
#include "base/text.h"
#include "subscription/device_limit.h"

namespace tolvo::desktop {
namespace {

using base::Json;

struct BadMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing member or a null keeps the zero value; any other kind than the expected one is a fault.
template <class T>
void take(const Json& j, const char* key, T& out) {
  // Throwing with the key lets decodeUiState report which member failed from one catch.
  if (!base::readField(j, key, out)) throw BadMember(key);
}

// Appends without clearing out; a single element that is not a string fails the whole member.
void takeTexts(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw BadMember(key);
  for (const auto& v : *it) {
    if (!v.is_string()) throw BadMember(key);
    out.push_back(v.get<std::string>());
  }
}

// Invalid JSON and a non-object both give nothing, so callers cannot tell them apart.
std::optional<Json> objectOf(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Example: status 502 with an empty reason gives "502 ", trimmed to "502".
std::string statusLine(const base::HttpHead& head) {
  // A server may send no reason phrase: then the code stands alone, with no blank after it.
  return base::trim(std::to_string(head.status) + " " + head.reason);
}

base::Result<UiState> decodeUiState(std::string_view body) {
  auto parsed = base::parseJSON(body);
  // A top-level value that is not an object is refused before any member is read.
  if (!parsed || !parsed->is_object()) return base::Error("ответ /api/state не разобран");
  const Json& j = *parsed;
  UiState s;
  try {
    if (auto it = j.find("subs"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw BadMember("subs");
      for (const auto& sj : *it) {
        // A fault inside an element is reported under the outer member name, "subs" or "nodes".
        if (!sj.is_object()) throw BadMember("subs");
        app::Sub sub;
        take(sj, "id", sub.ID);
        take(sj, "url", sub.URL);
        take(sj, "label", sub.Label);
        takeTexts(sj, "nodes", sub.Nodes);
        takeTexts(sj, "filtered", sub.Filtered);
        take(sj, "active_raw", sub.ActiveRaw);
        take(sj, "expire_at", sub.ExpireAt);
        take(sj, "used_bytes", sub.UsedBytes);
        take(sj, "total_bytes", sub.TotalBytes);
        s.subs.push_back(std::move(sub));
      }
    }
    take(j, "active_id", s.active_id);
    take(j, "sysproxy", s.sysproxy);
    take(j, "bypass_ru", s.bypass_ru);
    take(j, "auto_refresh", s.auto_refresh);
    take(j, "prefer_fastest", s.prefer_fastest);
    take(j, "auto_update", s.auto_update);
    take(j, "auto_start", s.auto_start);
    take(j, "mode", s.mode);
    take(j, "routing_profile", s.routing_profile);
    take(j, "auto_connect", s.auto_connect);
    take(j, "tun_supported", s.tun_supported);
    take(j, "tun_caps", s.tun_caps);
    take(j, "status", s.status);
    take(j, "running", s.running);
    if (auto it = j.find("nodes"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw BadMember("nodes");
      for (const auto& n : *it) {
        if (!n.is_object()) throw BadMember("nodes");
        UiNode node;
        take(n, "name", node.name);
        take(n, "host", node.host);
        take(n, "raw", node.raw);
        // Every value of q must be a string; a number fails the whole decode.
        if (auto q = n.find("q"); q != n.end() && !q->is_null()) {
          if (!q->is_object()) throw BadMember("nodes");
          for (const auto& [k, v] : q->items()) {
            if (!v.is_string()) throw BadMember("nodes");
            node.q[k] = v.get<std::string>();
          }
        }
        s.nodes.push_back(std::move(node));
      }
    }
    take(j, "selected", s.selected);
    take(j, "connected", s.connected);
    take(j, "platform", s.platform);
    if (auto it = j.find("latency_ms"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw BadMember("latency_ms");
      // Set even for an empty object, so the caller can tell an empty map from an absent one.
      s.has_latency = true;
      for (const auto& [k, v] : it->items()) {
        // Only integer kinds are taken; 12.5 fails the whole decode.
        if (!v.is_number_integer()) throw BadMember("latency_ms");
        s.latency_ms[k] = v.get<int64_t>();
      }
    }
    take(j, "app_version", s.app_version);
    take(j, "app_version_name", s.app_version_name);
    take(j, "expire_at", s.expire_at);
    take(j, "days_left", s.days_left);
    take(j, "used_gb", s.used_gb);
    take(j, "traffic_gb", s.traffic_gb);
    take(j, "account_enabled", s.account_enabled);
    take(j, "block_reason", s.block_reason);
    take(j, "devices_used", s.devices_used);
    take(j, "ip_limit", s.ip_limit);
    take(j, "cabinet_url", s.cabinet_url);
    take(j, "account_name", s.account_name);
    take(j, "account_chip", s.account_chip);
    take(j, "account_plan", s.account_plan);
    take(j, "account_expiry", s.account_expiry);
    take(j, "account_devices", s.account_devices);
    take(j, "account_traffic", s.account_traffic);
    take(j, "quota_pct", s.quota_pct);
    take(j, "account_admin", s.account_admin);
    take(j, "auto_failover", s.auto_failover);
    take(j, "tls_fragment", s.tls_fragment);
    take(j, "allow_udp", s.allow_udp);
    take(j, "allow_tcp", s.allow_tcp);
    take(j, "confirm_disconnect", s.confirm_disconnect);
    take(j, "connected_at_ms", s.connected_at_ms);
    take(j, "session_up", s.session_up);
    take(j, "session_down", s.session_down);
    take(j, "underlay", s.underlay);
    take(j, "metered", s.metered);
  } catch (const BadMember& e) {
    return base::Error(std::string("ответ /api/state: неверное поле ") + e.what());
  }
  return s;
}

// Trailing slashes are dropped so base_ + "/api/state" never holds "//".
ApiClient::ApiClient(std::string base, std::string token, ApiClientOptions opts,
                     std::function<void(const UiState&)> onState)
    : base_(trimTrailingSlashes(std::move(base))),
      token_(std::move(token)),
      opts_(opts),
      onState_(std::move(onState)) {}

namespace {

// The loopback API's replies are read whole: the state grows with the subscriptions.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

// A client per call: the shared client runs its calls one at a time, and a hung action must not
// hold the state poll behind it. An empty proxy means none, whatever the environment says, so the
// token never goes to a proxy.
base::HttpOptions clientOptions(int64_t timeoutMs) {
  base::HttpOptions o;
  o.timeoutMs = timeoutMs;
  // One timeout bounds each of the connect, handshake and whole-request stages.
  o.connectTimeoutMs = timeoutMs;
  o.handshakeTimeoutMs = timeoutMs;
  o.proxy.clear();
  // A redirect is the API's own answer, never a road for the token to another place.
  o.followRedirects = false;
  return o;
}

base::Result<base::HttpResponse> send(int64_t timeoutMs, base::HttpRequest req) {
  // The client lives only for this call.
  base::HttpClient c(clientOptions(timeoutMs));
  return c.send(std::move(req));
}

}  // namespace

ApiReply ApiClient::apiCall(const std::string& path, const std::optional<base::Json>& body) {
  base::HttpRequest req;
  // path is appended as given, so the caller supplies its leading slash.
  req.url = base_ + path;
  req.headers.emplace_back("X-TOLVO-Token", token_);
  req.keepPartial = true;
  // kWhole keeps a large reply from being cut.
  req.maxBody = kWhole;
  if (body) {
    try {
      req.body = body->dump();
    } catch (const std::exception&) {
      // The one failure of the encoder: a text that is not UTF-8, as a clipboard can hold.
      return {std::nullopt, base::Error("текст не в кодировке UTF-8")};
    }
    // Only a request with a body becomes a POST; otherwise the method is HttpRequest's default.
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = send(opts_.timeoutMs, std::move(req));
  if (!r) return {std::nullopt, r.error()};
  const long status = r->head.status;
  const std::string& text = r->body;
  // Any status below 300 is success; an empty or non-object body gives an empty object rather than
  // an error.
  if (status < 300) {
    Json members = Json::object();
    if (!text.empty())
      if (auto j = objectOf(text)) members = std::move(*j);
    return {std::move(members), std::nullopt};
  }
  Json members = Json::object();
  // A non-object error body gives empty members and an empty code, so it takes the general branch
  // below.
  if (auto j = objectOf(text)) members = std::move(*j);
  std::string code;
  if (auto it = members.find("code"); it != members.end() && it->is_string()) code = it->get<std::string>();
  // These three codes return the typed error together with the members, so the caller can still
  // read the reply's other fields.
  if (code == "device_limit" || code == "device_required" || code == "device_not_bound") {
    subscription::DeviceLimit d;
    // Msg prefers a non-blank "error" member; otherwise it is the whole trimmed body, JSON text
    // included.
    if (auto it = members.find("error");
        it != members.end() && it->is_string() && !base::trim(it->get<std::string>()).empty())
      d.Msg = it->get<std::string>();
    else
      d.Msg = base::trim(text);
    d.Code = code;
    if (auto it = members.find("cabinet_url"); it != members.end() && it->is_string())
      d.CabinetURL = it->get<std::string>();
    return {std::move(members), subscription::deviceLimitError(std::move(d))};
  }
  std::string msg = base::trim(text);
  // An empty body falls back to the status line, such as "404 Not Found".
  if (msg.empty()) msg = statusLine(r->head);
  // The members are not returned for other errors.
  return {std::nullopt, base::Error(msg)};
}

base::Result<UiState> ApiClient::fetchState() {
  base::HttpRequest req;
  req.url = base_ + "/api/state";
  req.headers.emplace_back("X-TOLVO-Token", token_);
  req.maxBody = kWhole;
  base::Result<base::HttpResponse> r = base::Error("");
  // With try_to_lock, a fetch that finds another fetch holding kept_ sends on a throwaway client
  // instead of waiting. kept_ is created lazily and used only while the lock is held.
  if (std::unique_lock lock(keptMu_, std::try_to_lock); lock.owns_lock()) {
    if (!kept_) kept_ = std::make_unique<base::HttpClient>(clientOptions(opts_.timeoutMs));
    r = kept_->send(std::move(req));
  } else {
    r = send(opts_.timeoutMs, std::move(req));
  }
  if (!r) return r.error();
  // An error status returns the trimmed body as the message, which may be empty.
  if (r->head.status >= 300) return base::Error(base::trim(r->body));
  auto s = decodeUiState(r->body);
  if (!s) return s.error();
  // onState_ runs on the calling thread, only after a successful decode and before the state is
  // returned.
  if (onState_) onState_(*s);
  return s;
}

}  // namespace tolvo::desktop
