// Soak run of the tunnel's upkeep: the connect, the core's watcher, the face-watch loop with its
// ladder, the underlay watch and the proxy watchdog run for minutes at scaled timings against the
// stand-in core, while the core crashes at random, servers stop listening and come back, and the
// network's address changes. It reports how long the tunnel stayed off a live server while one
// existed, and whether any process, descriptor, thread or probe file outlived the run.
//
// usage: health_soak [minutes=30] [scale=0.02] [seed]
// Runs as root in a network namespace of its own (it makes one), so the fixed proxy ports are free.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/process.h"
#include "base/task.h"
#include "engine/connect.h"
#include "engine/health.h"
#include "engine/proxy_watchdog.h"
#include "engine/sticky.h"
#include "engine/underlay_watch.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "proc_counts.h"

namespace {

using namespace tolvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Processes of this run still alive: our children, and every stand-in core (it runs from HOME).
std::vector<int> leftoverProcesses(const std::string& coreExe) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    const auto close = line.rfind(')');
    int ppid = -1;
    if (close != std::string::npos) std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
    const bool zombie = close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    if (ppid == ::getpid() || (exe == coreExe && !zombie)) out.push_back(pid);
  }
  return out;
}

int probeFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename();
    if ((f.rfind("xray-probe", 0) == 0 || f.rfind("xray-smoke", 0) == 0) && f.size() > 5 &&
        f.compare(f.size() - 5, 5, ".json") == 0)
      ++n;
  }
  return n;
}

bool sh(const std::vector<std::string>& argv) {
  auto r = base::runProgram(argv);
  return r.ok() && r->exitCode == 0;
}

std::string vless(int port, int i) {
  char user[40];
  std::snprintf(user, sizeof user, "%08d-2222-3333-4444-555555555555", i + 1);
  return "vless://" + std::string(user) + "@127.0.0.1:" + std::to_string(port) +
         "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#s" + std::to_string(i);
}

struct Episode {
  int64_t ms;
  int64_t startMs;
};

// One change of what the run shows, for the story of an outage.
struct TraceLine {
  int64_t t;
  std::string text;
};

// A server on a fixed loopback port that can stop listening and come back. It takes every
// connection and drops it at once: the stand-in core only needs its connect to succeed, and a soak
// must not pile up connections.
class FlakyServer {
 public:
  FlakyServer() { listen(); }
  ~FlakyServer() { close(); }
  int port() const { return port_; }
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  void reopen() {
    if (fd_ < 0) listen();
  }

 private:
  void listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "health_soak: cannot listen on port %d\n", port_);
      std::_Exit(2);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
        } else if (errno != EINTR && errno != ECONNABORTED) {
          return;
        }
      }
    });
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
  const double scale = argc > 2 ? std::atof(argv[2]) : 0.02;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::random_device{}();
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "health_soak: needs root for a network namespace of its own\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!sh({"ip", "link", "set", "lo", "up"}) ||
      !sh({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
      !sh({"ip", "link", "set", "v0", "up"}) || !sh({"ip", "addr", "add", "10.60.0.2/24", "dev", "v0"})) {
    std::fprintf(stderr, "health_soak: cannot set up the namespace's interfaces\n");
    return 2;
  }
  std::printf("health_soak: %.1f min at scale %.3f, seed %u\n", minutes, scale, seed);
  std::mt19937 rng(seed);

  testkit::TempHome home;
  const std::string coreExe = fakes::installFakeXray(home.path());
  fakes::FakeXrayControl core(home.file("core-control"));
  testkit::LoopbackInternet net(home.file("net"));
  core.set("targets", net.coreTargets(true));
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);

  constexpr int kServers = 4;
  std::vector<std::unique_ptr<FlakyServer>> servers;
  std::map<std::string, int> serverOf;
  std::vector<std::string> links;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<FlakyServer>());
    links.push_back(vless(servers.back()->port(), i));
    serverOf[links.back()] = i;
  }
  std::vector<std::atomic<bool>> live(kServers);
  for (auto& l : live) l = true;

  app::App& a = *new app::App;  // outlives every task that may still hold it
  a.dir = home.file(".tolvo-vpn-client");
  a.probeTargets = net.targets("/204", {"/204", "/204", "/204"});
  a.timings = testkit::scaledTimings(scale);
  a.timings.healthProbeMs = 2000;
  a.timings.statsQueryMs = 2000;
  a.timings.proxyConfirmMs = 10'000;
  a.timings.probePortWaitMs = 10'000;
  a.timings.smokeRequestMs = 3000;
  a.timings.tcpPingBudgetMs = 1600;
  a.state = app::defaultState();
  a.diskWritable = true;
  a.state.Mode = "proxy";
  a.state.RoutingProfile = "proxy-all";
  a.state.TlsFragment = false;
  a.state.SysProxy = false;
  a.state.Subs = {{.ID = "s1", .Nodes = links, .ActiveRaw = links[0]}};
  a.state.SubsNil = false;
  a.state.ActiveID = "s1";

  // The baseline once the stand-in servers' own threads have all started.
  int fdsBefore = 0, threadsBefore = 0;
  for (int i = 0; i < 10; ++i) {
    fdsBefore = std::max(fdsBefore, bench::descriptorEntries());
    threadsBefore = std::max(threadsBefore, bench::threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  a.wantConnected = true;
  a.stickActiveRaw = true;
  if (auto st = engine::connectNow(a); !st) std::printf("first connect: %s\n", st.error().text().c_str());
  std::vector<base::Task> loops;
  loops.emplace_back([&a](std::stop_token stop) { engine::faceWatchLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::underlayWatchLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::proxyWatchdogLoop(a, stop); });

  // The world's chaos: each kind of event on its own random schedule, in real seconds.
  std::atomic<int> crashesArmed{0}, serverFlips{0}, netChanges{0};
  std::mutex rngMu;
  auto uniform = [&](double lo, double hi) {
    std::lock_guard lock(rngMu);
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  base::Task crashes([&](std::stop_token stop) {
    // Every few seconds the next core's fate is drawn: a third of them crash within 20 s.
    while (base::systemClock().sleepFor(static_cast<int64_t>(uniform(2000, 8000)), stop)) {
      if (uniform(0, 1) < 0.33) {
        core.set("crash_after_ms", std::to_string(static_cast<int64_t>(uniform(500, 20'000))));
        ++crashesArmed;
      } else {
        std::error_code ec;
        fs::remove(fs::path(core.dir()) / "crash_after_ms", ec);
      }
    }
  });
  base::Task flips([&](std::stop_token stop) {
    while (base::systemClock().sleepFor(static_cast<int64_t>(uniform(15'000, 60'000)), stop)) {
      const int i = static_cast<int>(uniform(0, kServers - 0.001));
      if (live[i]) {
        servers[i]->close();
        live[i] = false;
      } else {
        servers[i]->reopen();
        live[i] = true;
      }
      ++serverFlips;
    }
  });
  base::Task network([&](std::stop_token stop) {
    int n = 2;
    while (base::systemClock().sleepFor(static_cast<int64_t>(uniform(30'000, 120'000)), stop)) {
      const std::string next = "10.60." + std::to_string(n % 200) + ".2/24";
      sh({"ip", "addr", "flush", "dev", "v0"});
      sh({"ip", "addr", "add", next, "dev", "v0"});
      ++n;
      ++netChanges;
    }
  });

  // Sampling: is the tunnel on a live server while one exists?
  std::vector<Episode> outages;
  std::vector<TraceLine> trace;
  int64_t samples = 0, coveredSamples = 0, upSamples = 0, maxFds = fdsBefore, maxThreads = threadsBefore;
  const auto start = Steady::now();
  const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(minutes * 60'000));
  int64_t outageStart = -1;
  auto lastReport = start;
  while (Steady::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    bool anyLive = false;
    for (auto& l : live) anyLive = anyLive || l;
    std::string raw;
    {
      std::lock_guard lock(a.mu);
      raw = a.connectedRaw;
    }
    const auto it = serverOf.find(raw);
    const bool onLive = a.alive.load() && it != serverOf.end() && live[it->second];
    {
      std::string liveMask;
      for (auto& l : live) liveMask += l ? '+' : '-';
      std::string st;
      {
        std::lock_guard lock(a.mu);
        st = a.status;
      }
      char line[512];
      std::snprintf(line, sizeof line, "servers %s, on %d%s, switches %d, runs %d, exits %d | %s",
                    liveMask.c_str(), it == serverOf.end() ? -1 : it->second, a.alive.load() ? "" : " (down)",
                    a.faceSwitchCount.load(), a.faceSoftFails.load(), a.failoverAttempts.load(), st.c_str());
      if (trace.empty() || trace.back().text != line) trace.push_back({t, line});
    }
    ++samples;
    if (anyLive) ++coveredSamples;
    if (anyLive && onLive) ++upSamples;
    if (anyLive && !onLive) {
      if (outageStart < 0) outageStart = t;
    } else if (outageStart >= 0) {
      outages.push_back({t - outageStart, outageStart});
      outageStart = -1;
    }
    maxFds = std::max<int64_t>(maxFds, bench::descriptorEntries());
    maxThreads = std::max<int64_t>(maxThreads, bench::threadCount());
    if (Steady::now() - lastReport > std::chrono::minutes(1)) {
      lastReport = Steady::now();
      std::printf("  %5.1f min: fds %d, threads %d, outages %zu\n", t / 60'000.0, bench::descriptorEntries(),
                  bench::threadCount(), outages.size());
      std::fflush(stdout);
    }
  }
  if (outageStart >= 0)
    outages.push_back(
        {std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count() - outageStart,
         outageStart});

  // The end, as the exit road has it: loops asked to stop, the tunnel unwanted and stopped.
  for (auto* t : {&crashes, &flips, &network}) t->stop();
  for (auto& l : loops) l.stop();
  for (auto& s : servers) s->reopen();  // as many listeners as at the start
  a.wantConnected = false;
  (void)engine::stopLockedSafe(a);
  // Watchers and probe cores end on their own; give them a moment to be gone.
  std::vector<int> procs;
  int fdsAfter = 0, threadsAfter = 0, files = 0;
  const auto settle = Steady::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    procs = leftoverProcesses(coreExe);
    fdsAfter = bench::descriptorEntries();
    threadsAfter = bench::threadCount();
    files = probeFiles(a.dir);
  } while (Steady::now() < settle &&
           (!procs.empty() || fdsAfter > fdsBefore || threadsAfter > threadsBefore || files));

  std::vector<int64_t> lengths;
  for (const auto& o : outages) lengths.push_back(o.ms);
  std::sort(lengths.begin(), lengths.end());
  auto pct = [&](double p) {
    return lengths.empty() ? 0
                           : lengths[std::min(lengths.size() - 1, static_cast<size_t>(p * lengths.size()))];
  };
  const auto& tm = a.timings;
  // What the ladder may need from the first failed probe to a live server, at these timings: the
  // forgiven traffic, four failures, a reconnect run, the hold-back, a soft-storm pause, the
  // sticky hold of a freshly chosen link (not scaled) and the connects themselves.
  const int64_t budget = tm.trafficFreshMs + 8 * tm.faceWatchRetryMs + 2 * tm.faceWatchRecoverMs +
                         tm.ladderGapMs + tm.softStormPauseMs + engine::kStickyHoldMs + 15'000;
  size_t overBudget = 0;
  for (int64_t l : lengths) overBudget += l > budget;
  size_t tunnelStarts = 0;
  for (const auto& r : core.runs()) {
    const auto& v = r["argv"];
    if (v.size() == 4 && v[1] == "run" && v[3].get<std::string>() == a.dir + "/xray.json") ++tunnelStarts;
  }

  std::printf("events: %d crashes armed, %d server flips, %d network changes; %zu tunnel core starts\n",
              crashesArmed.load(), serverFlips.load(), netChanges.load(), tunnelStarts);
  std::printf("a live server existed %.1f%% of the time; the tunnel was on one %.1f%% of that\n",
              samples ? 100.0 * coveredSamples / samples : 0.0,
              coveredSamples ? 100.0 * upSamples / coveredSamples : 0.0);
  std::printf(
      "outages with a live server about: %zu; p50 %lld ms, p95 %lld ms, longest %lld ms; "
      "%zu longer than the ladder's budget of %lld ms\n",
      lengths.size(), static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.95)),
      static_cast<long long>(lengths.empty() ? 0 : lengths.back()), overBudget,
      static_cast<long long>(budget));
  std::printf("descriptors %d before, %lld at most, %d after; threads %d before, %lld at most, %d after\n",
              fdsBefore, static_cast<long long>(maxFds), fdsAfter, threadsBefore,
              static_cast<long long>(maxThreads), threadsAfter);
  std::printf("left behind: %zu processes, %d probe files\n", procs.size(), files);
  // The story of the longest outage, when it took longer than the ladder may need.
  if (!outages.empty()) {
    const Episode worst = *std::max_element(outages.begin(), outages.end(),
                                            [](const Episode& x, const Episode& y) { return x.ms < y.ms; });
    if (worst.ms > budget) {
      std::printf("the longest outage, from %.1f s:\n", worst.startMs / 1000.0);
      int shown = 0;
      for (const auto& l : trace)
        if (l.t >= worst.startMs - 5000 && l.t <= worst.startMs + worst.ms && shown++ < 80)
          std::printf("  %8.1f s  %s\n", l.t / 1000.0, l.text.c_str());
    }
  }
  const bool leaked = !procs.empty() || fdsAfter > fdsBefore || threadsAfter > threadsBefore || files > 0;
  std::printf("%s\n", leaked ? "LEAK" : "no leak");
  std::fflush(stdout);
  std::_Exit(leaked ? 1 : 0);
}
