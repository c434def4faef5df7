#include "desktop/fake_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "base/text.h"
#include "kit/test_server.h"

namespace tolvo::desktop::testing {
namespace {

using base::Json;

// Options whose value must be a JSON boolean. Besides these, /api/options takes only mode and
// routing_profile, and any other key is noted as unexpected.
const std::set<std::string> kBoolOptions = {
    "auto_connect", "auto_start", "prefer_fastest", "auto_failover", "auto_refresh",
    "auto_update",  "allow_udp",  "allow_tcp",      "tls_fragment",  "confirm_disconnect"};

// Sends the record with a trailing newline, so clients must trim it. The status defaults to 200.
void json(httplib::Response& res, const Json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump() + "\n", "application/json; charset=utf-8");
}

// A plain-text refusal with a trailing newline, defaulting to 400.
void refuse(httplib::Response& res, const std::string& text, int status = 400) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// True only for an object with exactly these keys. The size check catches a missing key and the
// loop catches a stray one, so {"filter":false} checked against filter and fastest fails on size.
bool exactKeys(const Json& b, std::set<std::string> keys) {
  if (!b.is_object() || b.size() != keys.size()) return false;
  for (auto& [k, v] : b.items())
    if (!keys.count(k)) return false;
  return true;
}

// Falls back to the host when the name is missing or empty.
std::string nodeName(const Json& n) {
  std::string name = n.value("name", "");
  return name.empty() ? n.value("host", "") : name;
}

}  // namespace

// The uuid and port are fixed, and q is passed through as given.
Json nodeRecord(const std::string& name, const std::string& host, const std::string& raw, Json q) {
  return Json{{"uuid", "u"},  {"host", host}, {"port", 443},
              {"name", name}, {"raw", raw},   {"q", std::move(q)}};
}

FakeApi::FakeApi(std::string token) : token_(std::move(token)), state_(emptyState()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  srv_.http().Get(R"(/.*)", handle);
  srv_.http().Post(R"(/.*)", handle);
  srv_.start();
}

// Waking any request stalled by hold lets the server's handler threads finish before the members
// go.
FakeApi::~FakeApi() {
  release();
}

// Records why and refuses with 400. Tests read the notes through unexpected().
void FakeApi::loud(httplib::Response& res, const std::string& why) {
  unexpected_.push_back(why);
  refuse(res, "fake API: " + why);
}

// The caller holds mu_. It returns the subscription whose id equals active_id, or the first one
// when none matches. It returns null when subs is not a non-empty array, which is the case for
// emptyState's null.
Json* FakeApi::activeSubLocked() {
  Json& subs = state_["subs"];
  if (!subs.is_array() || subs.empty()) return nullptr;
  for (auto& s : subs)
    if (s.value("id", "") == state_.value("active_id", "")) return &s;
  return &subs.front();
}

// The nodes and the selection follow the active subscription, as the state view builds them.
void FakeApi::syncNodesLocked() {
  // Nodes come from the feed stored under the subscription's id, or an empty list when none was
  // stored. A running tunnel keeps its selection, and only a stopped one resets it to the
  // subscription's active_raw.
  Json* sub = activeSubLocked();
  state_["nodes"] = sub && feedNodes_.count((*sub)["id"]) ? feedNodes_[(*sub)["id"]] : Json::array();
  if (!state_.value("running", false)) state_["selected"] = sub ? sub->value("active_raw", "") : "";
}

void FakeApi::route(const httplib::Request& req, httplib::Response& res) {
  Seen s{req.method, req.path, req.get_header_value("X-TOLVO-Token"), req.get_header_value("Content-Type"),
         req.body};
  std::unique_lock lock(mu_);
  // The request is recorded before any hold, so a test can see it arrived while it is still
  // stalled.
  seen_.push_back(s);
  // The wait releases mu_, so setters and release() still work while this request is parked.
  if (held_[req.path]) cv_.wait(lock, [&] { return released_; });
  const std::string& p = req.path;
  // For known routes a canned reply wins over the built-in behaviour, but only after the method
  // and token checks. For unknown paths it is served with no checks at all.
  auto canned = [&]() {
    auto it = canned_.find(p);
    if (it == canned_.end()) return false;
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.type);
    return true;
  };
  static const std::set<std::string> kRoutes = {
      "/api/state",   "/api/add",        "/api/remove", "/api/select",  "/api/refresh",
      "/api/connect", "/api/disconnect", "/api/proxy",  "/api/options", "/api/ping",
      "/api/filter",  "/api/games",      "/api/update", "/api/quit"};
  if (!kRoutes.count(p)) {
    if (!canned()) loud(res, "unknown path " + p);
    return;
  }
  // The guard's order: the method, then the token.
  if (p != "/api/state" && req.method != "POST") return refuse(res, "POST only", 405);
  if (s.token != token_) return refuse(res, "unauthorized", 401);
  if (canned()) return;

  if (p == "/api/state") {
    // During an update each poll moves the status one step through the list. Once the list is used
    // up, the last status stays.
    if (updating_ && updateStep_ < updateStatuses_.size()) state_["status"] = updateStatuses_[updateStep_++];
    res.status = stateStatus_;
    // A non-empty stateBody_ is sent as it is with stateStatus_, which is how tests serve broken
    // or refused records.
    res.set_content(stateBody_.empty() ? state_.dump() + "\n" : stateBody_, "application/json");
    return;
  }
  // The match is exact, so "application/json; charset=utf-8" would be noted as unexpected.
  if (s.contentType != "application/json") return loud(res, p + " without a JSON content type");
  auto parsed = base::parseJSON(req.body);
  if (!parsed || !parsed->is_object())
    return loud(res, p + " with a body that is not an object: " + req.body);
  const Json& b = *parsed;
  const bool running = state_.value("running", false);

  if (p == "/api/options") {
    if (b.size() != 1) return loud(res, "/api/options with other than one member: " + req.body);
    const std::string key = b.begin().key();
    const Json& v = b.begin().value();
    if (kBoolOptions.count(key)) {
      if (!v.is_boolean()) return loud(res, "/api/options " + key + " not a flag");
      const bool on = v.get<bool>();
      // Turning off the last enabled protocol is refused. A missing allow_tcp or allow_udp counts
      // as on.
      if (key == "allow_udp" && !on && !state_.value("allow_tcp", true))
        return refuse(res, "Нужен хотя бы один протокол: UDP или TCP");
      if (key == "allow_tcp" && !on && !state_.value("allow_udp", true))
        return refuse(res, "Нужен хотя бы один протокол: UDP или TCP");
      state_[key] = on;
    } else if (key == "mode") {
      const std::string m = v.is_string() ? v.get<std::string>() : "";
      if (m != "tun" && m != "proxy") return loud(res, "/api/options mode " + v.dump());
      state_["mode"] = m;
      // TUN mode also turns the system proxy off.
      if (m == "tun") state_["sysproxy"] = false;
    } else if (key == "routing_profile") {
      const std::string r = v.is_string() ? v.get<std::string>() : "";
      if (r != "bypass-ru" && r != "proxy-all") return loud(res, "/api/options routing_profile " + v.dump());
      state_["routing_profile"] = r;
      state_["bypass_ru"] = r == "bypass-ru";
    } else {
      return loud(res, "/api/options with " + key);
    }
    return json(res, {{"ok", true}});
  }
  if (p == "/api/proxy") {
    if (!exactKeys(b, {"enabled"}) || !b["enabled"].is_boolean()) return loud(res, "/api/proxy " + req.body);
    // In TUN mode the requested flag is ignored and sysproxy stays false.
    state_["sysproxy"] = state_.value("mode", "") == "tun" ? false : b["enabled"].get<bool>();
    return json(res, {{"ok", true}});
  }
  if (p == "/api/connect") {
    // filter must be exactly false, and fastest may be either boolean.
    if (!exactKeys(b, {"filter", "fastest"}) || b["filter"] != false || !b["fastest"].is_boolean())
      return loud(res, "/api/connect " + req.body);
    const Json& nodes = state_["nodes"];
    if (!nodes.is_array() || nodes.empty()) return refuse(res, "Сначала добавьте подписку");
    std::string raw = state_.value("selected", "");
    // Picks the node with the lowest non-negative latency, keeping the earlier node on a tie. With
    // latencies a:80, b:40, c:-1 it picks b. When nothing is measured the selection stays.
    if (b["fastest"].get<bool>()) {
      int64_t best = -1;
      for (const auto& n : nodes) {
        auto it = state_["latency_ms"].find(n["raw"].get<std::string>());
        if (it != state_["latency_ms"].end() && *it >= 0 && (best < 0 || *it < best))
          best = *it, raw = n["raw"].get<std::string>();
      }
    }
    // Falls back to the first node when no raw matches, for example when the selection is empty.
    const Json* chosen = &nodes.front();
    for (const auto& n : nodes)
      if (n["raw"] == raw) chosen = &n;
    state_["mode"] = "tun";
    state_["sysproxy"] = false;
    state_["running"] = true;
    state_["connected"] = state_["selected"] = (*chosen)["raw"];
    state_["status"] = "Подключено · " + nodeName(*chosen) + " · весь трафик · " +
                       state_.value("routing_profile", "proxy-all");
    return json(res, {{"ok", true}, {"status", state_["status"]}});
  }
  if (p == "/api/disconnect" || p == "/api/remove" || p == "/api/refresh" || p == "/api/games" ||
      p == "/api/quit") {
    // These routes take only an empty object.
    if (!b.empty()) return loud(res, p + " with members: " + req.body);
    if (p == "/api/disconnect") {
      state_["running"] = false;
      state_["connected"] = "";
      state_["status"] = "Отключено";
      syncNodesLocked();
    } else if (p == "/api/remove") {
      // Drops every subscription with the active one's id and makes the first one left active, or
      // none.
      Json& subs = state_["subs"];
      if (subs.is_array()) {
        Json kept = Json::array();
        Json* active = activeSubLocked();
        const std::string id = active ? active->value("id", "") : "";
        for (auto& sub : subs)
          if (sub.value("id", "") != id) kept.push_back(sub);
        subs = kept;
        state_["active_id"] = kept.empty() ? "" : kept.front().value("id", "");
      }
      state_["running"] = false;
      state_["connected"] = "";
      state_["status"] = "Подписка удалена";
      syncNodesLocked();
    } else if (p == "/api/refresh") {
      if (!activeSubLocked()) return refuse(res, "Нет подписки");
      state_["status"] = "Подписка обновлена · фильтр рабочих…";
      return json(res, {{"ok", true}, {"filtering", true}});
    } else if (p == "/api/games") {
      state_["mode"] = "tun";
      state_["routing_profile"] = "proxy-all";
      state_["bypass_ru"] = false;
      state_["sysproxy"] = false;
      // Games mode connects only when not already running, and the reply reports whether it did.
      const bool reconnect = !running;
      state_["running"] = true;
      if (reconnect) state_["connected"] = state_["selected"];
      state_["status"] = "Игровой Режим · весь трафик";
      return json(res, {{"ok", true},
                        {"status", state_["status"]},
                        {"reconnected", reconnect},
                        {"mode", "tun"},
                        {"routing_profile", "proxy-all"}});
    }
    return json(res, {{"ok", true}});
  }
  if (p == "/api/select") {
    // A select names either a link or a subscription, with exactly one key.
    const bool byRaw = exactKeys(b, {"raw"}) && b["raw"].is_string();
    const bool bySub = exactKeys(b, {"sub_id"}) && b["sub_id"].is_string();
    if (!byRaw && !bySub) return loud(res, "/api/select " + req.body);
    bool reconnected = false;
    if (bySub) {
      state_["active_id"] = b["sub_id"];
      syncNodesLocked();
    } else {
      const std::string raw = b["raw"].get<std::string>();
      if (Json* sub = activeSubLocked()) (*sub)["active_raw"] = raw;
      if (running) {
        // Reports a reconnect only when running and the link changes.
        reconnected = state_.value("connected", "") != raw;
        state_["connected"] = raw;
      }
      state_["selected"] = raw;
    }
    return json(res, {{"ok", true}, {"reconnected", reconnected}});
  }
  if (p == "/api/add") {
    // The url comes alone or with a string content. It is trimmed, it must be one a test
    // registered with serve(), and a feed's canned refusal is sent as it is.
    const bool file = exactKeys(b, {"url", "content"}) && b["content"].is_string();
    if (!(exactKeys(b, {"url"}) || file) || !b["url"].is_string()) return loud(res, "/api/add " + req.body);
    const std::string url = base::trim(b["url"].get<std::string>());
    if (url.empty()) return refuse(res, "Нужна ссылка");
    auto f = feeds_.find(url);
    if (f == feeds_.end()) return loud(res, "/api/add of an unknown link " + url);
    if (f->second.refusal) {
      res.status = f->second.refusal->status;
      res.set_content(f->second.refusal->body, f->second.refusal->type);
      return;
    }
    Json& subs = state_["subs"];
    if (!subs.is_array()) subs = Json::array();
    Json* found = nullptr;
    // Adding the same url again replaces its record and keeps its id. A new url gets "s" plus a
    // counter.
    for (auto& sub : subs)
      if (sub.value("url", "") == url) found = &sub;
    Json raws = Json::array();
    for (const auto& n : f->second.nodes) raws.push_back(n["raw"]);
    Json rec{{"id", found ? (*found)["id"].get<std::string>() : "s" + std::to_string(nextSub_++)},
             {"url", url},
             {"label", f->second.label},
             {"nodes", raws},
             {"active_raw", raws.empty() ? "" : raws.front().get<std::string>()}};
    if (found)
      *found = rec;
    else
      subs.push_back(rec);
    // The full node records are kept by subscription id so syncNodesLocked can rebuild the list
    // later.
    feedNodes_[rec["id"]] = f->second.nodes;
    state_["active_id"] = rec["id"];
    syncNodesLocked();
    state_["status"] =
        "Сохранено: " + f->second.label + " · " + std::to_string(raws.size()) + " серверов · фильтр…";
    return json(res, {{"ok", true}, {"nodes", raws.size()}, {"filtering", true}});
  }
  if (p == "/api/ping") {
    // The body is either empty or {"fastest":true}. Links with no set time report -1, and
    // latency_ms is replaced as a whole.
    const bool fastest = exactKeys(b, {"fastest"}) && b["fastest"] == true;
    if (!fastest && !b.empty()) return loud(res, "/api/ping " + req.body);
    Json results = Json::array(), lat = Json::object();
    std::string best;
    int64_t bestMs = -1;
    for (const auto& n : state_["nodes"]) {
      const std::string raw = n["raw"].get<std::string>();
      auto it = ping_.find(raw);
      const int64_t ms = it == ping_.end() ? -1 : it->second;
      lat[raw] = ms;
      results.push_back({{"raw", raw}, {"ms", ms}});
      if (ms >= 0 && (bestMs < 0 || ms < bestMs)) bestMs = ms, best = raw;
    }
    state_["latency_ms"] = lat;
    // Only a fastest ping moves the selection, and only when some node was measured.
    if (fastest && !best.empty()) {
      if (Json* sub = activeSubLocked()) (*sub)["active_raw"] = best;
      state_["selected"] = best;
    }
    return json(res,
                {{"ok", true}, {"results", results}, {"best", fastest ? best : ""}, {"best_ms", bestMs}});
  }
  if (p == "/api/update") {
    // allow_metered must be false. The reply starts the status sequence that the polls then step
    // through.
    if (!exactKeys(b, {"allow_metered"}) || b["allow_metered"] != false)
      return loud(res, "/api/update " + req.body);
    updating_ = true;
    updateStep_ = 0;
    return json(res, {{"ok", true},
                      {"checking", true},
                      {"local_version", 146},
                      {"local_name", "2.5.115"},
                      {"auto_update", state_.value("auto_update", true)},
                      {"metered", false}});
  }
  // The window never filters by itself: its buttons ping or connect.
  loud(res, "the window sent " + p);
}

// Clears the body override and its status, so polls serve this record again.
void FakeApi::setState(Json s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
  stateBody_.clear();
  stateStatus_ = 200;
}

Json FakeApi::state() {
  std::lock_guard lock(mu_);
  return state_;
}

// The override lasts until the next setState.
void FakeApi::setStateBody(std::string body, int status) {
  std::lock_guard lock(mu_);
  stateBody_ = std::move(body);
  stateStatus_ = status;
}

void FakeApi::reply(const std::string& path, Canned c) {
  std::lock_guard lock(mu_);
  canned_[path] = std::move(c);
}

void FakeApi::serve(const std::string& url, Feed f) {
  std::lock_guard lock(mu_);
  feeds_[url] = std::move(f);
}

void FakeApi::setPing(std::map<std::string, int64_t> ms) {
  std::lock_guard lock(mu_);
  ping_ = std::move(ms);
}

void FakeApi::setUpdateStatuses(std::vector<std::string> statuses) {
  std::lock_guard lock(mu_);
  updateStatuses_ = std::move(statuses);
}

// released_ is shared, so one release() frees every held path and clears all holds.
void FakeApi::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_[path] = true;
  released_ = false;
}

// The flag is set under the lock and the notify comes after, so waiters see it when they wake.
void FakeApi::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    held_.clear();
  }
  cv_.notify_all();
}

std::vector<Seen> FakeApi::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

// Filters a locked copy, so the test's view does not change while it loops.
std::vector<Seen> FakeApi::seen(const std::string& path) {
  std::vector<Seen> out;
  for (auto& s : seen())
    if (s.path == path) out.push_back(s);
  return out;
}

int FakeApi::count(const std::string& path) {
  return int(seen(path).size());
}

std::vector<std::string> FakeApi::unexpected() {
  std::lock_guard lock(mu_);
  return unexpected_;
}

// There is no accept loop, so a client's connection waits unanswered.
SilentListener::SilentListener() {
  fd_ = testkit::listenLoopback(port_);
}
SilentListener::~SilentListener() {
  ::close(fd_);
}

RawListener::RawListener(std::string reply) {
  fd_ = testkit::listenLoopback(port_);
  // Each accepted connection gets one read of up to 4096 bytes, then the reply if any, then a
  // close. MSG_NOSIGNAL keeps a peer that has already left from raising SIGPIPE.
  thread_ = std::thread([fd = fd_, reply = std::move(reply)] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      // This happens after the destructor shuts the socket down, and it ends the thread.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

// The shutdown makes the blocked accept fail, so the thread returns and join does not hang.
RawListener::~RawListener() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

// The baseline record has no subscriptions (subs is null), proxy mode and nothing running. Tests
// overwrite parts of it or all of it.
base::Json emptyState() {
  return base::Json::parse(R"({"subs":null,"active_id":"","sysproxy":false,"bypass_ru":false,
    "auto_refresh":true,"prefer_fastest":true,"auto_update":true,"auto_start":true,"mode":"proxy",
    "routing_profile":"proxy-all","auto_connect":false,"tun_supported":true,"tun_caps":false,"status":"",
    "running":false,"nodes":[],"selected":"","connected":"","platform":"Linux","latency_ms":{},
    "app_version":146,"app_version_name":"2.5.115","expire_at":0,"days_left":0,"used_gb":0,
    "traffic_gb":0,"account_enabled":true,"block_reason":"","devices_used":0,"ip_limit":0,
    "cabinet_url":"","account_name":"","account_chip":"","account_plan":"","account_expiry":"",
    "account_devices":"","account_traffic":"","quota_pct":0,"account_admin":false,
    "auto_failover":true,"tls_fragment":false,"allow_udp":true,"allow_tcp":true,
    "confirm_disconnect":false,"connected_at_ms":0,"session_up":0,"session_down":0,"underlay":"",
    "metered":false})");
}

}  // namespace tolvo::desktop::testing
