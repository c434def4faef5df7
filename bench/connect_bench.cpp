// The connect's own overhead with the stand-in core in proxy mode: the configuration, the stop of
// nothing (the interface clean-up), the preflight, the spawn and the confirmation. Left out: the
// core's own start (from its process start to the moment it listens, as it reports itself) and the
// fixed waits (the clean-up's settling pause, the confirmation's poll step), measured through a
// clock that notes when each sleep ended. The interface clean-up is also timed on its own.
//
// Runs as root in a network namespace of its own, which it makes itself, so that the ports and the
// interface clean-up touch nothing of the machine.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/process.h"
#include "engine/connect.h"
#include "fakes/fake_xray_kit.h"
#include "host/tun_caps.h"
#include "kit/test_server.h"

namespace {

using namespace tolvo;
using Steady = std::chrono::steady_clock;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

struct Sleep {
  int64_t beganNs, endedNs;
};

// The real clock, noting when each sleep began and ended.
class NotingClock final : public base::Clock {
 public:
  int64_t unixMs() override { return base::systemClock().unixMs(); }
  base::BootTime bootNow() override { return base::systemClock().bootNow(); }
  bool sleepUntil(base::BootTime deadline, std::stop_token stop) override {
    const int64_t began = steadyNs();
    const bool done = base::systemClock().sleepUntil(deadline, stop);
    std::lock_guard lock(mu_);
    sleeps_.push_back({began, steadyNs()});
    return done;
  }
  std::vector<Sleep> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sleeps_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sleep> sleeps_;
};

// The timeline lines of the stand-in: pid -> (started, listening), ns of the monotonic clock.
std::map<int, std::pair<int64_t, int64_t>> timeline(const std::string& dir) {
  std::map<int, std::pair<int64_t, int64_t>> out;
  std::ifstream f(dir + "/timeline.log");
  int pid;
  int64_t started, listening;
  while (f >> pid >> started >> listening) out[pid] = {started, listening};
  return out;
}

double ms(int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

struct Stats {
  double median, p90, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "connect_bench: needs root for a network namespace of its own\n");
    return 2;
  }
  (void)base::runProgram({"ip", "link", "set", "lo", "up"});

  char tmpl[] = "/tmp/connect-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  fakes::installFakeXray(home);
  fakes::FakeXrayControl control(home + "/core-control");
  control.set("timeline", "");
  int port = 0;
  // A server that accepts and holds its connections, standing for the link's server.
  const int server = testkit::listenLoopback(port);

  NotingClock clock;
  auto& a = *new app::App;  // its watchers may outlive main's last statement
  a.dir = home + "/.tolvo-vpn-client";
  a.clock = &clock;
  a.diskWritable = true;
  a.state = app::defaultState();
  a.state.Mode = "proxy";
  a.state.RoutingProfile = "bypass-ru";
  a.state.SysProxy = false;
  a.state.PreferFastest = false;
  app::Sub sub;
  sub.ID = "s1";
  sub.Nodes = {"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
               "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab&sni=b.example#bench"};
  sub.ActiveRaw = sub.Nodes.front();
  a.state.Subs = {sub};
  a.state.SubsNil = false;
  a.state.ActiveID = "s1";
  a.wantConnected = true;

  std::vector<double> own, before, after, total, cleanup;
  for (int i = 0; i < rounds + 1; ++i) {
    (void)engine::stopLockedSafe(a);
    (void)clock.take();
    const int64_t t0 = steadyNs();
    auto st = engine::connectNow(a);
    const int64_t t1 = steadyNs();
    if (!st) {
      std::fprintf(stderr, "connect failed: %s\n", st.error().text().c_str());
      return 1;
    }
    int pid;
    {
      std::lock_guard lock(a.mu);
      pid = a.proc->pid();
    }
    const auto line = timeline(control.dir())[pid];
    const int64_t started = line.first, listening = line.second;
    int64_t slept = 0, lastEnd = 0;
    for (const Sleep& s : clock.take()) {
      // Before the core's start: the clean-up's settling pause.
      if (s.endedNs < started) slept += s.endedNs - s.beganNs;
      lastEnd = std::max(lastEnd, s.endedNs);
    }
    const int64_t pre = started - t0 - slept;
    const int64_t post = t1 - std::max(lastEnd, listening);
    if (i == 0) continue;  // the first round warms the page cache and the dynamic loader
    before.push_back(ms(pre));
    after.push_back(ms(post));
    own.push_back(ms(pre + post));
    total.push_back(ms(t1 - t0));
  }
  (void)engine::stopLockedSafe(a);
  for (int i = 0; i < rounds; ++i) {
    (void)clock.take();
    const int64_t t0 = steadyNs();
    host::cleanupLinuxTunIface({}, &clock);
    int64_t spent = steadyNs() - t0;
    for (const Sleep& s : clock.take()) spent -= s.endedNs - s.beganNs;
    cleanup.push_back(ms(spent));
  }

  auto show = [](const char* what, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("%-44s median %7.2f ms   p90 %7.2f ms   max %7.2f ms\n", what, s.median, s.p90, s.max);
  };
  std::printf("connect with the stand-in core, proxy mode, %d rounds\n", rounds);
  show("own overhead (goal < 20 ms)", own);
  show("  call to the core's process start", before);
  show("  core listening to the return", after);
  show("  of it: the interface clean-up alone", cleanup);
  show("whole connect, core start and waits included", total);
  ::close(server);
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  ::_exit(0);  // the App and its watchers are left to the process's end
}
