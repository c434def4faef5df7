// The working-key filter over N links (one in ten a Hysteria2 sidecar, the rest VLESS) whose
// servers all accept, all refuse, all hang, or alternate accepting and hanging, and over N hanging
// VLESS links alone, with the stand-in core and the loopback internet. Each run is set against the
// filter's own concurrency model: its waves and batches one after another, each as long as its
// slowest probe, where a wave of k probes that answer or fail at once costs what k probe cores
// started together cost here (measured first) and a hanging probe adds its request time-outs; the
// TCP measurement costs one round of pings into their time-out (measured first) for every eight
// hanging links, and starts pings only until one ping budget past the filter's budget (or past its
// own start when that is later); the budget is tested between steps as the filter tests it. Also counted:
// probe cores started (against the model's), peak threads and peak open descriptors over the idle process,
// and what is left behind.
#include <netinet/in.h>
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
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/filter.h"
#include "engine/latency.h"
#include "engine/probe.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "links/share_link.h"
#include "proc_counts.h"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

enum class Kind { Good, Refused, Hanging };

// A server that takes each connection and closes it at once, so the process holds no descriptor
// for it: the stand-in core only checks that its server answers.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "cannot listen on loopback\n");
      std::exit(2);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([fd = fd_] {
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 || errno == EINTR;)
        if (c >= 0) ::close(c);
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Servers {
  ClosingListener good;
  testkit::HangingListener hanging;
  testkit::RefusingPort gone;
  const int refused = gone.port();
  int port(Kind k) const {
    return k == Kind::Good ? good.port() : k == Kind::Refused ? refused : hanging.port();
  }
};

// Every link has a dial identity of its own (its path); links of one kind of server share its port.
std::string vlessLink(int port, int i) {
  char user[40];
  std::snprintf(user, sizeof user, "11111111-2222-3333-4444-%012d", i);
  return std::string("vless://") + user + "@127.0.0.1:" + std::to_string(port) +
         "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab&path=/p" + std::to_string(i) + "#v" +
         std::to_string(i);
}
std::string hy2Link(int port, int i) {
  return "hy2://u" + std::to_string(i) + ":secret@127.0.0.1:" + std::to_string(port) + "?sni=hy.example#h" +
         std::to_string(i);
}

// What a wave of k probe cores started at once costs here (k from 1 to 5), when they answer and
// when they fail at once (a refused server).
struct WaveCosts {
  double ok[6] = {}, fail[6] = {};
  // A wave is as long as its slowest probe; a hanging one waits out its time-outs on top.
  double of(const std::vector<Kind>& wave, double hangMs) const {
    const size_t k = std::min<size_t>(wave.size(), 5);
    if (std::count(wave.begin(), wave.end(), Kind::Hanging)) return fail[k] + hangMs;
    return std::count(wave.begin(), wave.end(), Kind::Good) ? ok[k] : fail[k];
  }
};
struct ProbeCosts {
  WaveCosts web, webSidecar, smoke;
  double tcpGood = 0, tcpRefused = 0;  // per link, within the measurement's eight at a time
  double tcpHangingRound = 0;          // eight pings that run into their time-out together
};

// The typical wave and the typical run, both as medians of a few tries.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ProbeCosts measureProbeCosts(app::App& a, const Servers& s) {
  auto node = [](const std::string& raw) { return *links::parseEndpoint(raw); };
  auto waves = [&](int64_t (*probe)(app::App&, const links::Node&), const links::Node& good,
                   const links::Node& bad) {
    WaveCosts w;
    for (size_t k = 1; k <= 5; ++k) {
      for (bool ok : {true, false}) {
        std::vector<double> v;
        for (int rep = 0; rep < 9; ++rep) {
          const auto t = Clock::now();
          std::vector<std::thread> wave;
          for (size_t i = 0; i < k; ++i) wave.emplace_back([&] { (void)probe(a, ok ? good : bad); });
          for (auto& th : wave) th.join();
          v.push_back(msSince(t));
        }
        (ok ? w.ok : w.fail)[k] = medianOf(v);
      }
    }
    return w;
  };
  const links::Node v = node(vlessLink(s.port(Kind::Good), 0)), vBad = node(vlessLink(s.refused, 0));
  const links::Node h = node(hy2Link(s.port(Kind::Good), 0)), hBad = node(hy2Link(s.refused, 0));
  auto pings = [&](Kind k) {
    std::vector<std::string> list;
    for (int i = 0; i < 200; ++i) list.push_back(vlessLink(s.port(k), i));
    std::vector<double> v;
    for (int rep = 0; rep < 5; ++rep) {
      const auto t = Clock::now();
      (void)engine::measureLatencies(a, list);
      v.push_back(msSince(t) / static_cast<double>(list.size()));
    }
    return medianOf(v);
  };
  // The ping's budget as this machine keeps it: whether a last round still starts before the
  // filter's budget has passed turns on the few milliseconds each round is off it.
  auto hangingRound = [&] {
    std::vector<std::string> list;
    for (int i = 0; i < a.timings.measureWorkers; ++i) list.push_back(vlessLink(s.port(Kind::Hanging), i));
    std::vector<double> v;
    for (int rep = 0; rep < 5; ++rep) {
      const auto t = Clock::now();
      (void)engine::measureLatencies(a, list);
      v.push_back(msSince(t));
    }
    return medianOf(v);
  };
  return {waves(engine::youtubeProbeMs, v, vBad),
          waves(engine::youtubeProbeMs, h, hBad),
          waves(engine::tunnelSmokeMs, h, hBad),
          pings(Kind::Good),
          pings(Kind::Refused),
          hangingRound()};
}

struct Model {
  double ms = 0;
  int cores = 0;
};

// The filter's steps as its description orders them, each wave as long as its slowest probe.
Model modelOf(const std::vector<Kind>& sidecars, const std::vector<Kind>& vless, const app::EngineTimings& t,
              const ProbeCosts& c) {
  Model m;
  auto passed = [&] { return m.ms >= static_cast<double>(t.filterBudgetMs); };
  auto wave = [&](double slowest, size_t cores) {
    m.ms += slowest;
    m.cores += static_cast<int>(cores);
  };
  // UDP: up to five smoke tests at once, then web probes of those that passed.
  std::vector<Kind> smoked(
      sidecars.begin(), sidecars.begin() + std::min<size_t>(sidecars.size(), engine::kFilterSidecarsTested));
  if (!smoked.empty() && !passed()) {
    wave(c.smoke.of(smoked, 3.0 * static_cast<double>(t.smokeSidecarRequestMs)), smoked.size());
    const std::vector<Kind> good(std::count(smoked.begin(), smoked.end(), Kind::Good), Kind::Good);
    if (!good.empty() && !passed()) wave(c.webSidecar.of(good, 0), good.size());
  }
  // TCP: eight pings at a time, started until one ping budget past the filter's budget, or past the
  // measurement's own start when that is later; a hanging server takes the whole ping budget, the
  // others what a ping costs here (both as measured here).
  size_t hangingPings = std::count(vless.begin(), vless.end(), Kind::Hanging);
  const size_t workers = static_cast<size_t>(t.measureWorkers);
  const double pingsUntil =
      std::max(static_cast<double>(t.filterBudgetMs), m.ms) + static_cast<double>(t.tcpPingBudgetMs);
  if (hangingPings > 0) {
    for (; hangingPings > 0 && m.ms < pingsUntil; hangingPings -= std::min(hangingPings, workers))
      m.ms += c.tcpHangingRound;
  } else if (!vless.empty()) {
    m.ms += static_cast<double>(std::count(vless.begin(), vless.end(), Kind::Good)) * c.tcpGood +
            static_cast<double>(std::count(vless.begin(), vless.end(), Kind::Refused)) * c.tcpRefused;
  }
  // Web probes in batches of three over the first eight scored links; the answered ones are scored
  // when any answered, else all are.
  std::vector<Kind> probed;
  const bool anyTimed = std::count(vless.begin(), vless.end(), Kind::Good) > 0;
  for (Kind k : vless)
    if (probed.size() < engine::kFilterVlessProbed && (!anyTimed || k == Kind::Good)) probed.push_back(k);
  size_t kept = 0;
  for (size_t from = 0; from < probed.size(); from += engine::kFilterBatch) {
    if (kept >= engine::kFilterVlessKept || passed()) break;
    const std::vector<Kind> batch(probed.begin() + from,
                                  probed.begin() + std::min(from + engine::kFilterBatch, probed.size()));
    wave(c.web.of(batch, static_cast<double>(t.webProbeRequestMs)), batch.size());
    kept += std::count(batch.begin(), batch.end(), Kind::Good);
  }
  return m;
}

std::vector<std::string> leftovers(const std::string& dir, const fakes::FakeXrayControl& core) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.rfind("xray-probe", 0) == 0 || name.rfind("xray-smoke", 0) == 0) out.push_back(name);
  }
  for (const auto& r : core.runs())
    if (::kill(r["pid"].get<int>(), 0) == 0) out.push_back("core " + std::to_string(r["pid"].get<int>()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double factor = argc > 1 ? std::atof(argv[1]) : 0.25;
  testkit::TempHome home;
  fakes::installFakeXray(home.path());
  testkit::LoopbackInternet net(home.file("net"));
  fakes::FakeXrayControl core(home.file("core-control"));
  core.set("targets", net.coreTargets());

  app::App a;
  a.dir = home.file(".tolvo-vpn-client");
  a.state = app::defaultState();
  a.probeTargets = net.targets("/204", {"/204", "/204", "/204"});
  // The stand-in core gives up on a server after 2 s of its own; the time-outs stay below that.
  a.timings = testkit::scaledTimings(factor);
  Servers servers;
  const ProbeCosts costs = measureProbeCosts(a, servers);
  std::printf("timings x%.2f: budget %lld ms, TCP %lld ms, web %lld ms, smoke (sidecar) %lld ms\n", factor,
              static_cast<long long>(a.timings.filterBudgetMs),
              static_cast<long long>(a.timings.tcpPingBudgetMs),
              static_cast<long long>(a.timings.webProbeRequestMs),
              static_cast<long long>(a.timings.smokeSidecarRequestMs));
  std::printf("a round of %d pings into their time-out: %.1f ms\n", a.timings.measureWorkers,
              costs.tcpHangingRound);
  std::printf(
      "waves of 1 and 3 web probes: %.1f/%.1f ms answered, %.1f/%.1f ms failed; of 1 and 5 smoke tests: "
      "%.1f/%.1f ms answered, %.1f/%.1f ms failed\n",
      costs.web.ok[1], costs.web.ok[3], costs.web.fail[1], costs.web.fail[3], costs.smoke.ok[1],
      costs.smoke.ok[5], costs.smoke.fail[1], costs.smoke.fail[5]);
  std::printf("%-14s %5s %9s %9s %7s %6s %6s %9s %6s %5s\n", "case", "N", "took ms", "model ms", "ratio",
              "cores", "model", "threads+", "fds+", "left");

  struct Case {
    const char* name;
    Kind even, odd;
    bool sidecars = true;
  } cases[] = {{"all good", Kind::Good, Kind::Good},
               {"all refused", Kind::Refused, Kind::Refused},
               {"all hanging", Kind::Hanging, Kind::Hanging},
               {"half and half", Kind::Good, Kind::Hanging},
               {"hanging, TCP", Kind::Hanging, Kind::Hanging, false}};
  int worst = 0;
  for (int n : {10, 50, 200}) {
    for (const auto& c : cases) {
      std::vector<std::string> feed;
      std::vector<Kind> sidecars, vless;
      for (int i = 0; i < n; ++i) {
        if (c.sidecars && i % 10 == 9) {
          const Kind k = sidecars.size() % 2 == 0 ? c.even : c.odd;
          sidecars.push_back(k);
          feed.push_back(hy2Link(servers.port(k), i));
        } else {
          const Kind k = vless.size() % 2 == 0 ? c.even : c.odd;
          vless.push_back(k);
          feed.push_back(vlessLink(servers.port(k), i));
        }
      }
      const Model model = modelOf(sidecars, vless, a.timings, costs);
      // Short runs are repeated and their median kept; the long ones are ruled by their time-outs.
      const int reps = model.ms < 2000 ? 9 : 1;
      std::vector<double> times;
      size_t cores = 0;
      std::vector<std::string> left;
      int threadsUp = 0, fdsUp = 0;
      bool fallback = false, failed = false;
      for (int rep = 0; rep < reps; ++rep) {
        std::filesystem::remove(core.dir() + "/runs.log");
        {
          std::lock_guard lock(a.mu);
          a.latMs.clear();
          a.state.LatCache.clear();
        }
        const int idleThreads = bench::threadCount(), idleFds = bench::descriptorEntries();
        std::atomic<bool> done{false};
        std::atomic<int> peakThreads{idleThreads}, peakFds{idleFds};
        std::thread sampler([&] {
          while (!done) {
            // The sampler's own thread, and the descriptor its listing opens, do not count.
            peakThreads = std::max(peakThreads.load(), bench::threadCount() - 1);
            peakFds = std::max(peakFds.load(), bench::descriptorEntries() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        const auto start = Clock::now();
        auto run = engine::filterNodesViaYoutube(a, feed, false);
        times.push_back(msSince(start));
        done = true;
        sampler.join();
        cores = core.runs().size();
        left = leftovers(a.dir, core);
        threadsUp = std::max(threadsUp, peakThreads.load() - idleThreads);
        fdsUp = std::max(fdsUp, peakFds.load() - idleFds);
        fallback = run.ok() && run->fallback;
        failed = !run.ok();
        if (!left.empty()) break;
      }
      const double took = medianOf(times);
      std::printf("%-14s %5d %9.0f %9.0f %7.3f %6zu %6d %9d %6d %5zu%s\n", c.name, n, took, model.ms,
                  took / model.ms, cores, model.cores, threadsUp, fdsUp, left.size(),
                  failed     ? "  (error)"
                  : fallback ? "  (best guess)"
                             : "");
      if (!left.empty() || static_cast<int>(cores) != model.cores) worst = 1;
    }
  }
  return worst;
}
