/*
 * Builds the fake network surroundings for engine tests. scaledTimings multiplies the default
 * engine timings by one factor. Three listener types cover the ways a port can behave: one accepts
 * and counts, one lets connects hang by keeping its accept queue full, and one is bound without
 * listening so connects are refused. LoopbackInternet joins a test CA, an HTTPS server on loopback
 * with fixed status paths, three accepting listeners standing for resolvers and a hanging
 * listener, and gives the URLs, probe targets and host-to-address lines the engine and its core
 * are pointed at.
 */
#include "kit/engine_harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvo::testkit {
namespace {

// Never below 1 ms, so a small factor cannot turn a timing into zero: 3 ms at 0.1 gives 0.3,
// rounded to 0, raised to 1.
int64_t scale(int64_t ms, double f) {
  return std::max<int64_t>(1, std::llround(static_cast<double>(ms) * f));
}

// Listens on port (0: one the system picks) and gives the port taken.
int listenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(a.sin_port);
  return fd;
}

// A non-blocking connect to 127.0.0.1:port; true when it completed within ms.
bool connectWithin(int port, int ms, int& fdOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fdOut = fd;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  return ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// Starts from the default timings and multiplies each listed field by f, so f = 0.5 halves each;
// fields not listed keep their defaults.
app::EngineTimings scaledTimings(double f) {
  app::EngineTimings t;
  for (int64_t* ms :
       {&t.probePortWaitMs,       &t.webProbePortDialMs, &t.webProbePortPauseMs,      &t.smokePortDialMs,
        &t.smokePortPauseMs,      &t.webProbeRequestMs,  &t.webProbeSidecarRequestMs, &t.smokeRequestMs,
        &t.smokeSidecarRequestMs, &t.tcpPingBudgetMs,    &t.tcpPingMinPlainDialMs,    &t.latFreshMs,
        &t.filterBudgetMs,        &t.filterStopPauseMs,  &t.coreStopLimitMs,          &t.coreKillGraceMs,
        &t.restartFirstDelayMs,   &t.restartDelayUnitMs, &t.restartDelayCapMs,        &t.tunFallbackDelayMs,
        &t.stormPauseMs})
    *ms = scale(*ms, f);
  // The health loop and the other background loops.
  for (int64_t* ms : {&t.faceWatchFirstMs, &t.faceWatchIdleMs, &t.faceWatchRetryMs, &t.faceWatchPassMs,
                      &t.faceWatchRecoverMs, &t.softStormPauseMs, &t.reconnectGapMs, &t.firstConnectGapMs})
    *ms = scale(*ms, f);
  for (int64_t* ms : {&t.probeAfterConnectMs, &t.ladderGapMs, &t.trafficFreshMs, &t.faceSwitchGapMs,
                      &t.healthProbeMs, &t.entitlementEveryMs, &t.proxyWatchdogEveryMs})
    *ms = scale(*ms, f);
  for (int64_t* ms : {&t.underlayEveryMs, &t.underlayConfirmMs, &t.underlayReconnectGapMs,
                      &t.underlaySettleMs, &t.crashStormWindowMs, &t.softStormWindowMs})
    *ms = scale(*ms, f);
  return t;
}

AcceptingListener::AcceptingListener() {
  listen();
}

void AcceptingListener::reopen() {
  // Listens again only after close; port_ still holds the number from the first listen, so the
  // listener comes back on the same port.
  if (fd_ < 0) listen();
}

void AcceptingListener::listen() {
  // port_ is 0 on the first call, so the system picks it, and holds that number from then on.
  fd_ = listenLoopback(128, port_);
  // Non-blocking, so that a count can take what the system has queued but the thread has not
  // accepted yet: a client's connect completes before any accept runs.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The thread captures this fd value, not fd_, since close sets fd_ to -1 while the thread may
  // still be running.
  thread_ = std::make_unique<std::thread>([this, fd = fd_] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // After shutdown, poll reports the socket and drainLocked meets an error other than EAGAIN,
      // which ends the thread.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      std::lock_guard lock(mu_);
      if (!drainLocked(fd)) return;
    }
  });
}

// Accepts everything queued and keeps each connection open in conns_; gives true once the queue is
// empty and false on any other error, which tells the thread to stop. Callers hold mu_.
bool AcceptingListener::drainLocked(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      conns_.push_back(c);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void AcceptingListener::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  thread_->join();
  ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(mu_);
  // The accepted connections are closed too, so their clients see the end.
  for (int c : conns_) ::close(c);
  conns_.clear();
}

AcceptingListener::~AcceptingListener() {
  close();
}

int AcceptingListener::accepted() {
  std::lock_guard lock(mu_);
  // Draining here counts connections queued but not yet taken by the thread, so a count right
  // after a client's connect includes it.
  if (fd_ >= 0) (void)drainLocked(fd_);
  return static_cast<int>(conns_.size());
}

HangingListener::HangingListener() {
  // A backlog of 0 gives the smallest accept queue, so few connects fill it; nothing ever accepts.
  fd_ = listenLoopback(0, port_);
  // Fill the accept queue until a connect no longer completes: from then on the system drops
  // every SYN to this port.
  for (int i = 0; i < 64; ++i) {
    int fd = -1;
    // Each try waits 250 ms, and the socket of the first try that does not complete is kept too;
    // if 64 connects all complete, the constructor throws.
    const bool done = connectWithin(port_, 250, fd);
    fillers_.push_back(fd);
    if (!done) return;
  }
  throw std::runtime_error("the accept queue of the hanging listener never filled");
}

HangingListener::~HangingListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

RefusingPort::RefusingPort() {
  // Bound but never listening, so connects to this port are refused, while holding the socket
  // keeps the port from being taken by anything else.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind on loopback");
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

LoopbackInternet::LoopbackInternet(const std::string& workDir) {
  // The CA certificate is written to a file that probes and curl take as their trust file.
  caFile_ = workDir + "/probe-ca.pem";
  std::filesystem::create_directories(workDir);
  std::ofstream(caFile_) << ca_.certPem();
  // One certificate covers all three HTTPS names, so one server answers for every host.
  server_ = std::make_unique<TestServer>(
      ca_.issue({.sans = {std::string("DNS:") + kWebHost, std::string("DNS:") + kCheckHost1,
                          std::string("DNS:") + kCheckHost2}}));
  auto& h = server_->http();
  // Records the host without its port, the path and the User-Agent of each request under mu_, for
  // seen().
  auto note = [this](const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    std::lock_guard lock(mu_);
    seen_.push_back({host, req.path, req.get_header_value("User-Agent")});
  };
  // Each status handler records the request before answering, and only 200 gets a body.
  auto status = [note](int code) {
    return [note, code](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = code;
      if (code == 200) res.set_content("ok", "text/plain");
    };
  };
  h.Get("/", status(200));
  h.Get("/200", status(200));
  h.Get("/204", status(204));
  h.Get("/500", status(500));
  h.Get("/301", [note](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_redirect("/elsewhere", 301);
  });
  h.Get("/hang", [this, note](const httplib::Request& req, httplib::Response& res) {
    note(req);
    // Held until release_ fires or 60 s pass, for tests of request time limits.
    release_.waitFor(60'000);
    res.status = 204;
  });
  h.Get("/large", [note](const httplib::Request& req, httplib::Response& res) {
    note(req);
    // A body of 1 << 20 bytes, 1 MiB.
    res.set_content(std::string(1 << 20, 'L'), "application/octet-stream");
  });
  server_->start();
  for (const char* addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    resolverListeners_.push_back(std::make_unique<AcceptingListener>());
    resolverAddresses_.push_back(addr);
  }
}

LoopbackInternet::~LoopbackInternet() {
  // Firing release_ first lets waiting /hang handlers return, so the server can stop without
  // waiting on them.
  release_.fire();  // hanging handlers end before the server stops
  server_.reset();
}

int64_t LoopbackInternet::fetchLargeThrough(const std::string& proxy) const {
  CURL* h = curl_easy_init();
  std::string body;
  const std::string target = url(kWebHost, "/large");
  // The unary + turns the captureless lambda into a plain function pointer, which
  // curl_easy_setopt, taking variadic arguments, needs.
  auto collect = +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  // The byte count is given only on success; any curl failure, the 30 s limit included, gives -1.
  return rc == CURLE_OK ? static_cast<int64_t>(body.size()) : -1;
}

std::string LoopbackInternet::url(const std::string& host, const std::string& path) {
  return "https://" + host + path;
}

app::ProbeTargets LoopbackInternet::targets(const std::string& webPath,
                                            const std::vector<std::string>& smokePaths) const {
  app::ProbeTargets t;
  t.webProbeURL = url(kWebHost, webPath);
  const char* hosts[] = {kWebHost, kCheckHost1, kCheckHost2};
  t.smokeURLs.clear();
  // Smoke paths go to the three hosts in turn: path 0 to the web host, 1 and 2 to the check hosts,
  // 3 to the web host again.
  for (size_t i = 0; i < smokePaths.size(); ++i) t.smokeURLs.push_back(url(hosts[i % 3], smokePaths[i]));
  // Each check host appears twice, alternating.
  t.healthURLs = {url(kCheckHost1, "/204"), url(kCheckHost2, "/204"), url(kCheckHost1, "/204"),
                  url(kCheckHost2, "/204")};
  t.healthResolvers = resolverAddresses_;
  t.caFile = caFile_;
  return t;
}

// One "host:443 address" line per name: the three HTTPS names map to the test server, each
// resolver address maps to the server when answeringResolvers is true and otherwise to its own
// accepting listener, which accepts but never replies, and kHangHost maps to the hanging listener.
std::string LoopbackInternet::coreTargets(bool answeringResolvers) const {
  std::string out;
  for (const char* host : {kWebHost, kCheckHost1, kCheckHost2})
    out += std::string(host) + ":443 " + server_->loopback() + "\n";
  for (size_t i = 0; i < resolverAddresses_.size(); ++i)
    out += resolverAddresses_[i] + ":443 " +
           (answeringResolvers ? server_->loopback()
                               : "127.0.0.1:" + std::to_string(resolverListeners_[i]->port())) +
           "\n";
  out += std::string(kHangHost) + ":443 127.0.0.1:" + std::to_string(hanging_.port()) + "\n";
  return out;
}

// A copy taken under the lock, so requests that arrive later do not change it.
std::vector<LoopbackInternet::Seen> LoopbackInternet::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace tolvo::testkit
