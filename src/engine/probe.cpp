/*
 * Measures a link by starting a temporary xray core whose HTTP inbound on a free loopback port
 * routes to the link's outbound, then timing HTTP requests sent through it. runProbe picks the
 * port and builds the configuration with probeXrayConfig. ProbeRun writes the file through
 * writeProbeConfig, spawns the core and registers it in the App's probeCores; waitForPort then
 * waits for the inbound before probeThroughProxyMs times the first successful request. The web
 * probe and the smoke test differ only in the ProbePlan they pass. endProbeCores and
 * removeLeftoverProbeConfigs clear cores and files that the normal path leaves behind.
 */
#include "engine/probe.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "base/clock.h"
#include "base/dial.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "links/core_provision.h"
#include "links/share_link.h"
#include "links/xray_config.h"
#include "links/xray_core.h"

namespace tolvo::engine {
namespace {

// Configuration file names are prefix, a dash, decimal digits and ".json";
// removeLeftoverProbeConfigs relies on this shape.
constexpr const char* kWebProbePrefix = "xray-probe";
constexpr const char* kSmokePrefix = "xray-smoke";

using base::Error;
using base::Json;

// Everything that differs between the two kinds of probe. The times are milliseconds taken from
// the App's timings.
struct ProbePlan {
  const char* prefix;
  std::vector<std::string> urls;
  const char* userAgent;
  size_t maxBody;
  int64_t requestMs;
  int64_t sidecarRequestMs;
  int64_t portDialMs;
  int64_t portPauseMs;
};

// One target URL and a 4096-byte body cap.
ProbePlan webProbe(const app::App& a) {
  const auto& t = a.timings;
  return {kWebProbePrefix,
          {a.probeTargets.webProbeURL},
          "Mozilla/5.0 (X11; Linux x86_64) TOLVO-VPN/2.5.115",
          4096,
          t.webProbeRequestMs,
          t.webProbeSidecarRequestMs,
          t.webProbePortDialMs,
          t.webProbePortPauseMs};
}

// Several smoke URLs, tried in order until one answers, with a 1024-byte body cap.
ProbePlan smokeTest(const app::App& a) {
  const auto& t = a.timings;
  return {kSmokePrefix,
          a.probeTargets.smokeURLs,
          "Mozilla/5.0 TOLVO-VPN-smoke/2.5.115",
          1024,
          t.smokeRequestMs,
          t.smokeSidecarRequestMs,
          t.smokePortDialMs,
          t.smokePortPauseMs};
}

// A port the system just gave out on 127.0.0.1; another process may take it before the core does.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  // Returns -1 when socket, bind or getsockname fails.
  return port;
}

// The probe core and its configuration end with the probe, whichever way it ends: the file holds
// the server's secrets. Meanwhile the App knows them, so that the way out ends them too.
struct ProbeRun {
  app::App& a;
  std::string configPath;
  std::optional<base::Child> core;
  uint64_t id = 0;

  explicit ProbeRun(app::App& app) : a(app) {}
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;
  ~ProbeRun() {
    // The core is killed and waited for before its file is removed. The probeCores entry is erased
    // last.
    if (core) {
      core->kill();
      core->wait(-1);
    }
    if (!configPath.empty()) ::unlink(configPath.c_str());
    if (id != 0) {
      std::lock_guard lock(a.probeCoresMu);
      a.probeCores.erase(id);
    }
  }

  // Writes the configuration and starts the core on it; false when either fails, or once the way
  // out has ended the probe cores.
  bool start(const std::string& prefix, const std::string& bytes) {
    // Holding probeCoresMu across writing, spawning and registering means endProbeCores either
    // runs first, so this refuses, or runs afterwards and finds the core registered.
    std::lock_guard lock(a.probeCoresMu);
    if (a.probeCoresEnded) return false;
    auto path = writeProbeConfig(a.dir, prefix, bytes);
    if (!path) return false;
    configPath = *path;
    auto child = base::Child::spawn({.argv = links::xrayRunArgs(links::xrayPath(a.dir), configPath),
                                     .extraEnv = links::xrayRunEnv(links::xrayDir(a.dir))});
    if (!child) return false;
    core.emplace(std::move(*child));
    // Ids start at 1, so 0 in the destructor means the core was never registered.
    id = ++a.lastProbeCore;
    a.probeCores.emplace(id, app::App::ProbeCore{base::ProcessRef::of(*core), configPath});
    return true;
  }
};

void waitForPort(base::Child& core, int port, const ProbePlan& plan, int64_t waitMs) {
  const base::Deadline deadline(waitMs);
  for (;;) {
    // Nothing is returned: a port that never opens shows up later as failed requests.
    if (base::dialLoopbackWithin(port, plan.portDialMs)) return;
    // A core that has already ended will not open the port; its requests fail at once.
    if (!core.running() || deadline.passed()) return;
    deadline.pauseAtMost(plan.portPauseMs);
  }
}

int64_t runProbe(app::App& a, const links::Node& n, const ProbePlan& plan) {
  const std::string transport = links::nodeTransport(n);
  // Sidecar transports get their own request timeout.
  const bool sidecar = transport == "hy2" || transport == "awg";
  const int port = freeLoopbackPort();
  if (port <= 0) return -1;
  // The core refuses such a node at start; there is nothing to measure.
  if (!links::checkNodeForXray(n)) return -1;
  // An indent of -1 gives compact JSON.
  const std::string bytes = base::dumpJSON(probeXrayConfig(port, n), -1);

  ProbeRun run(a);
  // run's destructor ends the core and removes its file on every return below.
  if (!run.start(plan.prefix, bytes)) return -1;
  waitForPort(*run.core, port, plan, a.timings.probePortWaitMs);
  return probeThroughProxyMs(port, {.urls = plan.urls,
                                    .userAgent = plan.userAgent,
                                    .maxBody = plan.maxBody,
                                    .timeoutMs = sidecar ? plan.sidecarRequestMs : plan.requestMs,
                                    .caFile = a.probeTargets.caFile});
}

}  // namespace

base::Json probeXrayConfig(int port, const links::Node& n) {
  const std::string transport = links::nodeTransport(n);
  Json proxy;
  if (transport == "hy2") {
    proxy = links::xrayOutboundHy2(n);
  } else if (transport == "awg") {
    proxy = links::xrayOutboundAwg(n);
  } else {
    proxy = links::xrayOutboundVless(n, false);
    // The level field is removed from the first user of the first server.
    proxy["settings"]["vnext"][0]["users"][0].erase("level");
    // The probe cannot dial through a fragment outbound of its own, so a TLS link carries the
    // hello fragment inline, whatever the option says.
    Json& stream = proxy["streamSettings"];
    if (stream.contains("tlsSettings"))
      stream["sockopt"]["fragment"] =
          Json{{"packets", "tlshello"}, {"length", "50-100"}, {"interval", "10-20"}};
  }

  Json inbound = Json::object();
  inbound["tag"] = "http-probe";
  inbound["listen"] = "127.0.0.1";
  inbound["port"] = port;
  inbound["protocol"] = "http";

  Json direct = Json::object();
  direct["protocol"] = "freedom";
  direct["tag"] = "direct";

  Json rule = Json::object();
  rule["type"] = "field";
  rule["network"] = "tcp,udp";
  // A single rule sends all TCP and UDP traffic to the outbound tagged "proxy".
  rule["outboundTag"] = "proxy";

  Json cfg = Json::object();
  cfg["log"] = Json{{"loglevel", "none"}};
  cfg["inbounds"] = Json::array({inbound});
  cfg["outbounds"] = Json::array({proxy, direct});
  cfg["routing"] = Json{{"domainStrategy", "AsIs"}, {"rules", Json::array({rule})}};
  return cfg;
}

// Setting probeCoresEnded under the lock makes any later ProbeRun::start refuse. Cores are killed
// and files removed, but the entries stay until each ProbeRun's destructor erases its own.
void endProbeCores(app::App& a) {
  std::lock_guard lock(a.probeCoresMu);
  a.probeCoresEnded = true;
  for (const auto& [id, p] : a.probeCores) {
    p.process.signal(SIGKILL);
    ::unlink(p.configPath.c_str());
  }
}

int removeLeftoverProbeConfigs(const std::string& dir) {
  int removed = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    for (const char* prefix : {kWebProbePrefix, kSmokePrefix}) {
      const std::string p = std::string(prefix) + "-";
      // At least one character must sit between the dash and ".json", and it must be digits only.
      // For example, xray-smoke-123.json is removed, while xray-smoke-.json and
      // xray-smoke-12a.json are not.
      if (n.size() <= p.size() + 5 || n.compare(0, p.size(), p) != 0 || !n.ends_with(".json")) continue;
      const std::string digits = n.substr(p.size(), n.size() - p.size() - 5);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      // Unlinks relative to the open directory.
      if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0) ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

base::Result<std::string> writeProbeConfig(const std::string& dir, const std::string& prefix,
                                           std::string_view data) {
  std::random_device rd;
  // Picks a random decimal name and retries on EEXIST, up to 100 attempts. Mode 0600 limits the
  // file holding the server's secrets to its owner.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = base::joinPath(dir, prefix + "-" + std::to_string(rd()) + ".json");
    const int err = base::createNewFile(path, data, 0600);
    if (err == EEXIST) continue;
    if (err != 0) return base::systemError("файл проверки: " + path, err);
    return path;
  }
  return Error("файл проверки: не удалось выбрать имя в " + dir);
}

int64_t probeThroughProxyMs(int proxyPort, const ProbeRequests& r) {
  base::HttpOptions o;
  o.timeoutMs = r.timeoutMs;
  // One timeout serves the whole request, the connect and the handshake.
  o.connectTimeoutMs = r.timeoutMs;
  o.handshakeTimeoutMs = r.timeoutMs;
  // Set explicitly, so that no proxy variable of the environment can send the probe elsewhere.
  o.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  o.followRedirects = false;
  o.caFile = r.caFile;
  base::HttpClient client(o);

  // Timing starts before the first URL, so the time spent on failed URLs adds to a later success.
  const base::Stopwatch took;
  for (const auto& url : r.urls) {
    base::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", r.userAgent}};
    req.maxBody = r.maxBody;
    auto resp = client.send(std::move(req));
    // Statuses 200 to 399 count, redirects included, since they are not followed.
    if (!resp || resp->head.status < 200 || resp->head.status > 399) continue;
    const int64_t ms = took.elapsedMs();
    // A measured 0 is raised to 1, so a success is always positive and never confused with -1.
    return ms < 1 ? 1 : ms;
  }
  return -1;
}

int64_t youtubeProbeMs(app::App& a, const links::Node& n) {
  return runProbe(a, n, webProbe(a));
}

int64_t tunnelSmokeMs(app::App& a, const links::Node& n) {
  return runProbe(a, n, smokeTest(a));
}

}  // namespace tolvo::engine
