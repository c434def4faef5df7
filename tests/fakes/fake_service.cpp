#include "fakes/fake_service.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "kit/wait.h"

namespace tolvo::fakes {

struct FakeService::Listener {
  std::string endpoint;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
};

namespace {

std::unique_ptr<httplib::Server> tlsServer(const testkit::TlsIdentity& tls) {
  auto s =
      std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) { return testkit::useIdentity(ctx, tls); });
  if (!s->is_valid()) throw std::runtime_error("fake service: TLS set-up failed");
  return s;
}

void json(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

SubReply SubReply::refusal(const std::string& code, const std::string& error, const std::string& cabinetURL) {
  nlohmann::json j = {{"ok", false}};
  if (!code.empty()) j["code"] = code;
  if (!error.empty()) j["error"] = error;
  if (!cabinetURL.empty()) j["cabinet_url"] = cabinetURL;
  return SubReply{.status = 403, .body = j.dump()};
}

FakeService::FakeService(bool builtIn) {
  foreignLeaf_ = ca_.issue({.sans = {std::string("DNS:") + kForeignHost}});
  if (builtIn) {
    endpoints_ = base::builtinEndpoints();
    pinnedLeaf_ =
        testkit::standInServiceLeaf({.sans = {"DNS:" + endpoints_.domain}, .commonName = endpoints_.domain});
  } else {
    pinnedLeaf_ = testkit::selfSignedLeaf({.sans = {"DNS:svc.test"}, .commonName = "svc.test"});
    endpoints_.domain = kDomain;
    endpoints_.wwwHost = std::string("www.") + kDomain;
    endpoints_.panels = {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"};
    endpoints_.retiredPanel = "192.0.2.99";
    endpoints_.pins = {pinnedLeaf_.pin};
    while (endpoints_.pins.size() < 6) endpoints_.pins.push_back(testkit::selfSignedLeaf({}).pin);
  }

  char tmpl[] = "/tmp/tolvo-fake-ca-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("fake service: no CA file");
  ::close(fd);
  caFile_ = tmpl;
  std::ofstream(caFile_) << ca_.certPem();

  // The built-in stand-in serves only where a test puts it (listenAt): its client dials itself.
  if (builtIn) return;
  for (const std::string& name : {endpoints_.domain, endpoints_.wwwHost}) {
    addListener(name + ":443", &pinnedLeaf_);
    addListener(name + ":8444", &pinnedLeaf_);
  }
  for (const std::string& panel : endpoints_.panels) {
    addListener(panel + ":8444", &pinnedLeaf_);
    addListener(panel + ":80", nullptr);
    addListener(panel + ":8088", nullptr);
  }
  addListener(std::string(kForeignHost) + ":443", &foreignLeaf_);
  addListener(std::string(kForeignHost) + ":80", nullptr);
  addListener(std::string(kForeignHost) + ":8088", nullptr);
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& l : listeners_) l->server->stop();
  for (auto& l : listeners_)
    if (l->thread.joinable()) l->thread.join();
  ::unlink(caFile_.c_str());
}

int FakeService::addListener(const std::string& endpoint, const testkit::TlsIdentity* tls,
                             const std::string& bindIP, int port) {
  auto l = std::make_unique<Listener>();
  l->endpoint = endpoint;
  l->server = tls ? tlsServer(*tls) : std::make_unique<httplib::Server>();
  l->server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  l->server->set_keep_alive_timeout(1);
  Listener* raw = l.get();
  auto handler = [this, raw](const httplib::Request& req, httplib::Response& res) { serve(*raw, req, res); };
  l->server->Get(".*", handler);
  l->server->Post(".*", handler);
  l->server->Put(".*", handler);
  l->server->Delete(".*", handler);
  if (port == 0) {
    l->port = l->server->bind_to_any_port(bindIP);
  } else {
    l->port = l->server->bind_to_port(bindIP, port) ? port : -1;
  }
  if (l->port <= 0) throw std::runtime_error("fake service: bind failed at " + bindIP);
  l->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  if (!testkit::waitFor([raw] { return raw->server->is_running(); }))
    throw std::runtime_error("fake service: listener did not start");
  const int taken = l->port;
  listeners_.push_back(std::move(l));
  return taken;
}

std::map<std::string, std::string> FakeService::connectMap() const {
  std::map<std::string, std::string> m;
  for (const auto& l : listeners_) m[l->endpoint] = "127.0.0.1:" + std::to_string(l->port);
  return m;
}

std::string FakeService::addressOf(const std::string& host) {
  if (host == kDomain) return "203.0.113.201";
  if (host == std::string("www.") + kDomain) return "203.0.113.202";
  if (host == kForeignHost) return "203.0.113.203";
  return host;
}

std::map<std::string, std::string> FakeService::proxyMap() const {
  std::map<std::string, std::string> m;
  for (const auto& [endpoint, to] : connectMap()) {
    const auto colon = endpoint.rfind(':');
    m[addressOf(endpoint.substr(0, colon)) + endpoint.substr(colon)] = to;
  }
  return m;
}

void FakeService::setSubscription(const std::string& path, SubReply reply, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  if (endpoint.empty())
    subs_[path] = std::move(reply);
  else
    subsAt_[{endpoint, path}] = std::move(reply);
}

void FakeService::setAccount(const std::string& key, AccountReply reply) {
  std::lock_guard lock(mu_);
  accounts_[key] = std::move(reply);
}

void FakeService::releaseHeld() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

int FakeService::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void FakeService::holdLocked(std::unique_lock<std::mutex>& lock) {
  ++held_;
  cv_.wait(lock, [this] { return released_ || stopping_; });
  --held_;
}

int FakeService::listenAt(const std::string& endpoint, const std::string& bindIP, int port, Tls tls) {
  const testkit::TlsIdentity* id = nullptr;
  if (tls == Tls::Pinned) id = &pinnedLeaf_;
  if (tls == Tls::Trusted) {
    const std::string host = endpoint.substr(0, endpoint.rfind(':'));
    unsigned char buf[16];
    const bool ip = inet_pton(AF_INET, host.c_str(), buf) == 1;
    trustedLeaves_.push_back(ca_.issue({.sans = {(ip ? "IP:" : "DNS:") + host}}));
    id = &trustedLeaves_.back();
  }
  return addListener(endpoint, id, bindIP, port);
}

void FakeService::answerAccount(const FakeRequest& fr, httplib::Response& res) {
  const std::string key = fr.path.substr(std::string("/pay/account/").size());
  std::unique_lock lock(mu_);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) {
    res.status = 404;
    res.set_content(R"({"ok":false,"error":"account not found"})", "application/json");
    return;
  }
  AccountReply r = it->second;
  if (r.hold) holdLocked(lock);
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

void FakeService::expectDeviceProof(const std::string& subID, const std::string& proof) {
  std::lock_guard lock(mu_);
  proofs_[subID] = proof;
}

void FakeService::setRegisterReply(std::optional<RegisterReply> reply) {
  std::lock_guard lock(mu_);
  registerReply_ = std::move(reply);
}

void FakeService::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(h);
}

void FakeService::setOneKeyAccount(OneKeyAccount account) {
  std::lock_guard lock(mu_);
  oneKey_ = std::move(account);
}

void FakeService::setControlDown(const std::string& endpoint, bool down) {
  std::lock_guard lock(mu_);
  if (down)
    controlDown_.insert(endpoint);
  else
    controlDown_.erase(endpoint);
}

int FakeService::maxConcurrentSubs() {
  std::lock_guard lock(mu_);
  return maxSubsInFlight_;
}

void FakeService::resetConcurrency() {
  std::lock_guard lock(mu_);
  maxSubsInFlight_ = subsInFlight_;
}

std::vector<FakeRequest> FakeService::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeRequest> FakeService::requestsTo(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : seen_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<FakeRequest> FakeService::unexpected() {
  std::lock_guard lock(mu_);
  return unexpected_;
}

bool FakeService::waitOrStop(int64_t ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeService::serve(Listener& l, const httplib::Request& req, httplib::Response& res) {
  FakeRequest fr;
  fr.endpoint = l.endpoint;
  fr.method = req.method;
  fr.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) fr.query = req.target.substr(q + 1);
  fr.host = req.get_header_value("Host");
  fr.userAgent = req.get_header_value("User-Agent");
  fr.deviceID = req.get_header_value("X-Device-Id");
  if (req.ssl)
    if (const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) fr.serverName = sni;
  for (const auto& [k, v] : req.headers) fr.headers[k] = v;
  fr.body = req.body;

  std::optional<SubReply> sub;
  Handler custom;
  {
    std::lock_guard lock(mu_);
    if (req.method == "GET") {
      if (auto it = subsAt_.find({l.endpoint, req.path}); it != subsAt_.end())
        sub = it->second;
      else if (auto it2 = subs_.find(req.path); it2 != subs_.end())
        sub = it2->second;
    }
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) custom = it->second;
  }

  bool expected = true;
  bool control = (req.method == "POST" && req.path == "/v1/auth/activate") ||
                 (req.method == "GET" && req.path == "/v1/config");
  if (control) {
    std::lock_guard lock(mu_);
    control = oneKey_.has_value() && !custom;
  }
  if (control) {
    expected = req.path == "/v1/config" ? answerConfig(fr, res) : answerActivate(fr, res);
  } else if (sub) {
    // The service counts on the cache-buster and the client's identity in every subscription GET.
    expected = req.has_param("_") && !fr.deviceID.empty() && fr.userAgent.starts_with("TOLVO-VPN-Desktop/");
    answerSubscription(*sub, res);
  } else if (custom) {
    custom(fr, res);
  } else if (req.method == "GET" && req.path.starts_with("/pay/account/")) {
    auto accept = fr.headers.find("Accept");
    expected = fr.userAgent.starts_with("TOLVO-VPN-Desktop/") && !fr.deviceID.empty() &&
               accept != fr.headers.end() && accept->second == "application/json";
    answerAccount(fr, res);
  } else if (req.method == "POST" && req.path == "/pay/device/register") {
    expected = answerRegister(fr, res);
  } else {
    expected = false;
    res.status = 404;
    res.set_content("fake service: unexpected " + req.method + " " + req.path + " at " + l.endpoint + "\n",
                    "text/plain");
  }
  fr.status = res.status;
  std::lock_guard lock(mu_);
  seen_.push_back(fr);
  if (!expected) unexpected_.push_back(fr);
}

void FakeService::answerSubscription(const SubReply& r, httplib::Response& res) {
  {
    std::lock_guard lock(mu_);
    maxSubsInFlight_ = std::max(maxSubsInFlight_, ++subsInFlight_);
  }
  struct Leave {
    FakeService* self;
    ~Leave() {
      std::lock_guard lock(self->mu_);
      --self->subsInFlight_;
    }
  } leave{this};
  if (r.hold) {
    std::unique_lock lock(mu_);
    holdLocked(lock);
  }
  if (r.delayMs > 0 && !waitOrStop(r.delayMs)) {
    res.status = 503;
    return;
  }
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (!r.cutAfter) {
    res.set_content(r.body, "text/plain; charset=utf-8");
    return;
  }
  size_t n = std::min(*r.cutAfter, r.body.size());
  std::string body = r.body;
  res.set_content_provider(body.size(), "text/plain; charset=utf-8",
                           [body, n](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < n) sink.write(body.data() + offset, n - offset);
                             return false;  // the connection closes short of the announced length
                           });
}

bool FakeService::answerRegister(const FakeRequest& fr, httplib::Response& res) {
  nlohmann::json body = nlohmann::json::parse(fr.body, nullptr, false);
  static const char* keys[] = {"app_version", "device_id", "label", "platform", "proof", "sub_id", "uuid"};
  bool wellFormed = body.is_object() && body.size() == std::size(keys);
  for (const char* k : keys) wellFormed = wellFormed && body.contains(k) && body[k].is_string();
  auto type = fr.headers.find("Content-Type");
  if (!wellFormed || body["device_id"] != fr.deviceID || type == fr.headers.end() ||
      type->second != "application/json") {
    json(res, 400, {{"ok", false}, {"error", "bad request"}});
    return false;
  }

  std::lock_guard lock(mu_);
  if (registerReply_) {
    res.status = registerReply_->status;
    if (!registerReply_->body.empty()) res.set_content(registerReply_->body, "application/json");
    return true;
  }
  std::string subID = body["sub_id"];
  auto want = proofs_.find(subID);
  if (want == proofs_.end() || want->second != body["proof"]) {
    json(res, 403, {{"ok", false}, {"error", "proof mismatch"}});
    return true;
  }
  auto& devices = bound_[subID];
  std::string device = body["device_id"];
  bool bound = std::find(devices.begin(), devices.end(), device) != devices.end();
  if (!bound && static_cast<int>(devices.size()) >= deviceLimit_) {
    json(res, 200,
         {{"ok", false}, {"error", "device limit"}, {"ip_limit", deviceLimit_}, {"devices", devices}});
    return true;
  }
  if (!bound) devices.push_back(device);
  json(res, 200, {{"ok", true}, {"ip_limit", deviceLimit_}, {"devices", devices}});
  return true;
}

bool FakeService::controlDownLocked(const std::string& endpoint, httplib::Response& res) {
  if (!controlDown_.count(endpoint)) return false;
  json(res, 503, {{"ok", false}, {"error", "temporarily unavailable"}});
  return true;
}

bool FakeService::answerActivate(const FakeRequest& fr, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (controlDownLocked(fr.endpoint, res)) return true;
  nlohmann::json body = nlohmann::json::parse(fr.body, nullptr, false);
  auto header = [&](const char* name) {
    auto it = fr.headers.find(name);
    return it == fr.headers.end() ? std::string() : it->second;
  };
  bool wellFormed = body.is_object() && body.size() == 3 && body.contains("device_id") &&
                    body["device_id"].is_string() && !body["device_id"].get<std::string>().empty() &&
                    body.value("device_label", "") == "Desktop" && body.contains("one_key") &&
                    body["one_key"].is_string() && header("Content-Type") == "application/json" &&
                    header("Accept") == "application/json" && fr.userAgent.starts_with("TOLVO-VPN-Desktop/");
  if (!wellFormed) {
    json(res, 400, {{"ok", false}, {"error", "bad request"}});
    return false;
  }
  if (body["one_key"] != oneKey_->code) {
    json(res, 401, {{"ok", false}, {"error", "ключ не найден"}});
    return true;
  }
  if (oneKey_->activateText) {
    res.set_content(*oneKey_->activateText, "application/json");
    return true;
  }
  if (oneKey_->activateReply) {
    json(res, oneKey_->activateReply->first, oneKey_->activateReply->second);
    return true;
  }
  json(res, 200,
       {{"ok", true}, {"access_token", oneKey_->accessToken}, {"refresh_token", oneKey_->refreshToken}});
  return true;
}

bool FakeService::answerConfig(const FakeRequest& fr, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (controlDownLocked(fr.endpoint, res)) return true;
  auto it = fr.headers.find("Authorization");
  if (it == fr.headers.end() || it->second != "Bearer " + oneKey_->accessToken) {
    json(res, 401, {{"ok", false}, {"error", "unauthorized"}});
    return false;
  }
  if (oneKey_->configText)
    res.set_content(*oneKey_->configText, "application/json");
  else
    json(res, 200, oneKey_->config);
  return true;
}

}  // namespace tolvo::fakes
