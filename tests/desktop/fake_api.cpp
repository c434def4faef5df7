#include "desktop/fake_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvo::desktop::testing {

FakeApi::FakeApi(std::string token) : token_(std::move(token)), state_(emptyState()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.path, req.get_header_value("X-TOLVO-Token"), req.get_header_value("Content-Type"),
           req.body};
    std::unique_lock lock(mu_);
    seen_.push_back(s);
    if (s.token != token_) {
      res.status = 401;
      res.set_content("unauthorized\n", "text/plain; charset=utf-8");
      return;
    }
    if (held_[req.path]) cv_.wait(lock, [&] { return released_; });
    if (req.path == "/api/state") {
      res.status = stateStatus_;
      res.set_content(stateBody_.empty() ? state_.dump() + "\n" : stateBody_, "application/json");
      return;
    }
    if (req.method != "POST") {
      res.status = 405;
      res.set_content("POST only\n", "text/plain; charset=utf-8");
      return;
    }
    Canned c;
    if (auto it = canned_.find(req.path); it != canned_.end()) c = it->second;
    res.status = c.status;
    res.set_content(c.body, c.type);
  };
  srv_.http().Get(R"(/api/.*)", handle);
  srv_.http().Post(R"(/api/.*)", handle);
  srv_.start();
}

FakeApi::~FakeApi() {
  release();
}

void FakeApi::setState(base::Json s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
  stateBody_.clear();
  stateStatus_ = 200;
}

void FakeApi::setStateBody(std::string body, int status) {
  std::lock_guard lock(mu_);
  stateBody_ = std::move(body);
  stateStatus_ = status;
}

void FakeApi::reply(const std::string& path, Canned c) {
  std::lock_guard lock(mu_);
  canned_[path] = std::move(c);
}

void FakeApi::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_[path] = true;
  released_ = false;
}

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

std::vector<Seen> FakeApi::seen(const std::string& path) {
  std::vector<Seen> out;
  for (auto& s : seen())
    if (s.path == path) out.push_back(s);
  return out;
}

int FakeApi::count(const std::string& path) {
  return int(seen(path).size());
}

namespace {

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = listenLoopback(port_);
}
SilentListener::~SilentListener() {
  ::close(fd_);
}

DroppingListener::DroppingListener() {
  fd_ = listenLoopback(port_);
  thread_ = std::thread([fd = fd_] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
}

DroppingListener::~DroppingListener() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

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
