// The tunnel's health against the stand-in core on the fixed proxy ports, the desktop proxy through
// the real gsettings, and the network's identity from real interfaces. Each test runs as root in
// pid, mount and network namespaces of its own and skips anywhere else.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/dial.h"
#include "base/files.h"
#include "base/ports.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/active_refresh.h"
#include "engine/connect.h"
#include "engine/entitlement.h"
#include "engine/filter.h"
#include "engine/health.h"
#include "engine/ladder.h"
#include "engine/proxy_watchdog.h"
#include "engine/underlay_watch.h"
#include "engine_fixture.h"
#include "fakes/fake_service.h"
#include "host/system_proxy.h"
#include "host/underlay.h"
#include "kit/wait.h"
#include "links/core_provision.h"
#include "links/share_link.h"
#include "links/xray_config.h"
#include "links/xray_core.h"

namespace tolvo::engine {
namespace {

using std::chrono::seconds;

constexpr const char* kRefused = "стенд: подключение отклонено";

bool pidAlive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

bool ownNamespaces() {
  const char* ns = std::getenv("TOLVO_HOSTNS");
  return ns && std::string(ns) == "1";
}

std::string run(const std::vector<std::string>& argv) {
  auto r = base::runProgram(argv);
  EXPECT_TRUE(r.ok() && r->exitCode == 0) << base::join(argv, " ") << ": " << (r.ok() ? r->out : "");
  return r.ok() ? base::trim(r->out) : "";
}

// An App with the stand-in core and a tunnel that a test can bring up as the connect would, or
// let the real connect bring up.
class HealthNs : public EngineTest {
 protected:
  void SetUp() override {
    if (!ownNamespaces()) GTEST_SKIP() << "needs root namespaces";
    core.set("targets", net.coreTargets(true));
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.Mode = "proxy";
    a.state.RoutingProfile = "proxy-all";
    a.state.TlsFragment = false;
    a.timings.healthProbeMs = 3000;
    a.timings.statsQueryMs = 10'000;  // the sanitized stand-in answers its counters slowly
    a.timings.proxyConfirmMs = 30'000;
    a.wantConnected = true;
    // The desktop proxy settings: the real gsettings on a keyfile in this test's HOME.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
  }
  void TearDown() override {
    if (!ownNamespaces()) return;
    a.clock = &base::systemClock();  // the stop's interface clean-up waits on it
    (void)stopLockedSafe(a);
    if (reaper.joinable()) reaper.join();
  }

  void refuseConnects() {
    std::lock_guard lock(a.mu);
    a.state.AccountEnabled = false;
    a.state.BlockReason = kRefused;
  }

  // The stand-in core serving raw on the fixed ports, held by App as a connect leaves it.
  void bringUp(const std::string& raw) {
    auto node = links::parseEndpoint(raw);
    ASSERT_TRUE(node.ok());
    const std::string cfgPath = base::joinPath(a.dir, "xray.json");
    ASSERT_TRUE(
        base::writeFileAtomic(
            cfgPath, base::dumpJSON(links::xrayConfig("proxy", "proxy-all", false, {}, *node), 2), 0600)
            .ok());
    auto child = base::Child::spawn({.argv = links::xrayRunArgs(links::xrayPath(a.dir), cfgPath),
                                     .extraEnv = links::xrayRunEnv(links::xrayDir(a.dir))});
    ASSERT_TRUE(child.ok());
    auto done = std::make_shared<base::OneShot>();
    {
      std::lock_guard lock(a.mu);
      a.proc = base::ProcessRef::of(*child);
      a.procDone = done;
      a.connectedRaw = raw;
    }
    corePid = child->pid();
    a.alive = true;
    a.connectedAtBoot = a.clock->bootNow() - 60'000;
    if (reaper.joinable()) reaper.join();
    reaper = std::thread([c = std::make_shared<base::Child>(std::move(*child)), done] {
      c->wait(-1);
      done->fire();
    });
    ASSERT_TRUE(testkit::waitFor(
        [] {
          return base::dialLoopbackWithin(base::kHttpProxyPort, 100) &&
                 base::dialLoopbackWithin(base::kSocksPort, 100) &&
                 base::dialLoopbackWithin(base::kStatsPort, 100);
        },
        seconds(30)));
  }
  void restart(const std::string& raw) {
    // The stop's interface clean-up waits on App's clock; a manual one would never let it end.
    base::Clock* clock = a.clock;
    a.clock = &base::systemClock();
    (void)stopLockedSafe(a);
    a.clock = clock;
    bringUp(raw);
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  std::string proxyMode() { return run({"gsettings", "get", "org.gnome.system.proxy", "mode"}); }

  testkit::AcceptingListener server;
  std::thread reaper;
  int corePid = 0;
};

TEST_F(HealthNs, ProbesTellALiveTunnelFromADeadOne) {
  a.clock = &base::systemClock();
  const std::string link = vless(server.port());
  struct Row {
    const char* name;
    std::string checkPath;
    bool answeringResolvers;
    bool serverUp;
    bool http, socks;
  } rows[] = {
      {"the checks answer 204", "/204", true, true, true, true},
      {"a redirect is an answer", "/301", true, true, true, true},
      {"the checks fail, the resolvers answer through the tunnel", "/500", true, true, false, true},
      {"the checks fail, the resolvers stay silent", "/500", false, true, false, false},
      // The core still answers on both proxies, the SOCKS one even before it dials its server.
      {"the server is gone", "/204", true, false, false, false},
  };
  a.timings.healthProbeMs = 1500;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    core.set("targets", net.coreTargets(r.answeringResolvers));
    for (auto& u : a.probeTargets.healthURLs)
      u = testkit::LoopbackInternet::url(testkit::LoopbackInternet::kCheckHost1, r.checkPath);
    if (!r.serverUp) server.close();
    restart(link);
    EXPECT_EQ(probeHTTP204(a), r.http);
    EXPECT_EQ(probeSocksTCP(a), r.socks);
    EXPECT_EQ(probeTunnelAlive(a), r.http || r.socks);
  }
}

TEST_F(HealthNs, GrowingTrafficForgivesFailedProbesForTwoMinutes) {
  bringUp(vless(server.port()));
  EXPECT_FALSE(proxyTrafficRecentlyMoving(a));  // nothing went through yet
  ASSERT_TRUE(tunnelLikelyAlive(a));            // the probe's own bytes are traffic
  const base::BootTime grownAt = clock.bootNow();
  EXPECT_EQ(a.lastTrafficAt.load(), grownAt);
  ASSERT_GT(a.lastTrafficSum.load(), 0);

  server.close();  // from now on nothing passes the tunnel, and the counters stand still
  clock.advance(119'999);
  EXPECT_FALSE(probeTunnelAlive(a));
  EXPECT_TRUE(tunnelLikelyAlive(a));
  clock.advance(1);
  EXPECT_FALSE(tunnelLikelyAlive(a));

  server.reopen();  // traffic that grows counts at once, however long ago the last growth was
  clock.advance(600'000);
  ASSERT_TRUE(probeHTTP204(a));
  EXPECT_TRUE(proxyTrafficRecentlyMoving(a));
  EXPECT_EQ(a.lastTrafficAt.load(), clock.bootNow());

  // A new core counts from zero: once it has moved anything, its own growth counts, although
  // its sum stays below the old core's.
  const int64_t oldSum = a.lastTrafficSum.load();
  restart(vless(server.port()));
  clock.advance(600'000);
  EXPECT_FALSE(proxyTrafficRecentlyMoving(a));  // nothing through the new core yet
  ASSERT_TRUE(probeHTTP204(a));
  EXPECT_FALSE(proxyTrafficRecentlyMoving(a));  // its first sum is where its growth starts
  ASSERT_LT(a.lastTrafficSum.load(), oldSum);
  ASSERT_TRUE(probeHTTP204(a));
  EXPECT_TRUE(proxyTrafficRecentlyMoving(a));
  EXPECT_EQ(a.lastTrafficAt.load(), clock.bootNow());
}

// A suspend moves the boot clock while nothing runs: on waking, the loop whose wait has passed
// probes at once, not after what was left of its sleep, and then keeps its period.
TEST_F(HealthNs, AfterASuspendTheHealthProbeRunsAtOnce) {
  bringUp(vless(server.port()));
  auto probes = [&] {
    size_t n = 0;
    for (const auto& s : net.seen()) n += s.host == testkit::LoopbackInternet::kCheckHost1;
    return n;
  };
  auto parkedFor = [&](int64_t ms) {
    return clock.sleepers() == 1 && clock.nextWake() - clock.bootNow() == ms;
  };
  base::Task loop([&](std::stop_token stop) { faceWatchLoop(a, stop); });
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  clock.advance(a.timings.faceWatchFirstMs);
  ASSERT_TRUE(
      testkit::waitFor([&] { return probes() == 1 && parkedFor(a.timings.faceWatchPassMs); }, seconds(60)));
  clock.advance(5'000);
  EXPECT_EQ(probes(), 1u);

  clock.advance(10 * 60'000);  // the machine sleeps ten minutes and wakes
  EXPECT_TRUE(
      testkit::waitFor([&] { return probes() == 2 && parkedFor(a.timings.faceWatchPassMs); }, seconds(60)));
  loop.stop();
}

// The loops of a fixed period tick at it: a round that takes its time does not push the next one
// back. Each round begins with App's lock, so holding it keeps a round going while time passes.
TEST_F(HealthNs, TheLoopsTickAtTheirPeriodHoweverLongTheirRoundsTake) {
  a.wantConnected = false;
  subscription::ServiceAccess access;
  subscription::SubFetchOptions fetch;
  struct Row {
    const char* name;
    int64_t periodMs;
    std::function<void(std::stop_token)> body;
  };
  const std::vector<Row> rows = {
      {"the auto-refresh loop", kAutoRefreshEveryMs,
       [&](std::stop_token st) { autoRefreshLoop(a, st, fetch); }},
      {"the proxy watchdog", a.timings.proxyWatchdogEveryMs,
       [&](std::stop_token st) { proxyWatchdogLoop(a, st); }},
      {"the entitlement loop", a.timings.entitlementEveryMs,
       [&](std::stop_token st) {
         entitlementWatchLoop(a, st, access, [](const std::string&, const std::string&) {});
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::Task loop(r.body);
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    const base::BootTime tick = clock.nextWake();
    {
      std::lock_guard hold(a.mu);
      clock.advance(tick - clock.bootNow());
      ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 0; }));
      clock.advance(r.periodMs * 2 / 5);
    }
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(clock.nextWake(), tick + r.periodMs);
    loop.stop();
  }
}

TEST_F(HealthNs, FourFailedProbesInARowStartTheLadder) {
  const std::string link = vless(server.port());
  setOnlySub(a, {link}, link);
  refuseConnects();
  bringUp(link);
  a.setStatus("Подключено · n · прокси · proxy-all");
  FaceWatch w;
  struct Step {
    const char* what;
    std::function<void()> before;
    int64_t wait;
    std::string status;
    int fails;
  };
  const int64_t s = 1000;
  const std::vector<Step> steps = {
      {"a pass", {}, 18 * s, "Подключено · n · прокси · proxy-all", 0},
      // The pass's own traffic forgives failures for two minutes.
      {"the server goes, but traffic grew just now", [&] { server.close(); }, 18 * s,
       "Подключено · n · прокси · proxy-all", 0},
      {"two minutes after the growth: first failure", [&] { clock.advance(120 * s - 18 * s); }, 5 * s,
       "Проверка канала…", 1},
      {"second", {}, 5 * s, "Проверка канала…", 2},
      {"third", {}, 5 * s, "Проверка канала…", 3},
      {"back before the fourth: the count starts again, the status comes back", [&] { server.reopen(); },
       18 * s, "Подключено · n · прокси · proxy-all", 0},
      {"gone again, two minutes on",
       [&] {
         server.close();
         clock.advance(120 * s);
       },
       5 * s, "Проверка канала…", 1},
      {"second", {}, 5 * s, "Проверка канала…", 2},
      {"third", {}, 5 * s, "Проверка канала…", 3},
      {"fourth: the ladder, which reconnects on its first run",
       {},
       30 * s,
       "Канал не отвечает · переподключаюсь…",
       0},
      {"after it: failures again", {}, 5 * s, "Проверка канала…", 1},
      {"second", {}, 5 * s, "Проверка канала…", 2},
      {"third", {}, 5 * s, "Проверка канала…", 3},
      {"fourth, 45 s after the ladder ran: held back", {}, 5 * s, "Канал нестабилен · жду…", 4},
      {"held back", {}, 5 * s, "Канал нестабилен · жду…", 5},
      {"held back", {}, 5 * s, "Канал нестабилен · жду…", 6},
      {"60 s after: the ladder's second run", {}, 30 * s, "Канал нестабилен · переподключаюсь…", 0},
  };
  int ladderRuns = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.before) st.before();
    const base::BootTime recoverBefore = a.lastFaceRecover.load();
    EXPECT_EQ(faceWatchRound(a, w), st.wait);
    EXPECT_EQ(status(), st.status);
    EXPECT_EQ(w.fails, st.fails);
    if (a.lastFaceRecover.load() != recoverBefore) ++ladderRuns;
    clock.advance(st.wait);
  }
  EXPECT_EQ(ladderRuns, 2);
  EXPECT_EQ(a.faceSoftFails.load(), 2);
}

// In TUN mode the machine's own connections go into the dead core's interface; the servers the
// ladder measures must be measured past it.
TEST_F(HealthNs, InTunModeTheLadderMeasuresOtherServersOnlyOnceTheDeadCoreIsGone) {
  a.clock = &base::systemClock();
  testkit::AcceptingListener other;
  const std::string dead = vless(server.port());
  const std::string live = vless(other.port(), "22222222-2222-3333-4444-555555555555");
  for (const char* mode : {"proxy", "tun"}) {
    SCOPED_TRACE(mode);
    setOnlySub(a, {dead, live}, dead);
    refuseConnects();
    {
      std::lock_guard lock(a.mu);
      a.state.Mode = mode;
    }
    restart(dead);
    server.close();
    other.close();
    other.reopen();
    a.faceSoftFails = 1;
    a.faceSwitchCount = 0;
    a.lastFaceSwitch = base::BootTime();
    {
      std::lock_guard lock(a.sticky.mu);  // the last row's switch would hold this one off
      a.sticky.raw.clear();
      a.sticky.stickyAt = base::BootTime();
      a.sticky.lastSwitchAt = base::BootTime();
    }
    std::atomic<int> coreAliveAtFirstMeasure{-1};
    std::thread watch([&] {
      if (testkit::waitFor([&] { return other.accepted() > 0; }, seconds(60)))
        coreAliveAtFirstMeasure = pidAlive(corePid) ? 1 : 0;
    });
    auto st = recoverAfterFaceFail(a);
    watch.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), kRefused);
    EXPECT_EQ(coreAliveAtFirstMeasure.load(), std::string(mode) == "tun" ? 0 : 1);
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Subs[0].ActiveRaw, live);
    server.reopen();
  }
}

TEST_F(HealthNs, TheAccountStopsATunnelItNoLongerAllows) {
  a.clock = &base::systemClock();
  fakes::FakeService fake;
  subscription::ServiceAccess access;
  access.pinned.endpoints = fake.endpoints();
  access.pinned.caFile = fake.caFile();
  access.pinned.connectMap = fake.connectMap();
  access.dir = a.dir;
  std::vector<std::thread> spawned;
  access.spawn = [&](std::function<void()> fn) { spawned.emplace_back(std::move(fn)); };
  std::vector<std::string> notified;
  auto notify = [&](const std::string& title, const std::string& body) {
    if (title == "TOLVO-VPN") notified.push_back(body);
  };
  auto account = [&](bool enabled) {
    fake.setAccount("SubOne",
                    {.body = std::string(R"({"ok":true,"name":"Иван","enabled":)") +
                             (enabled ? "true" : "false") + R"(,"block_reason":"Оплатите доступ"})"});
  };
  const std::string link = vless(server.port());
  {
    std::lock_guard lock(a.mu);
    a.state.Subs = {
        {.ID = "s1", .URL = "https://svc.test/sub/user/SubOne", .Nodes = {link}, .ActiveRaw = link}};
    a.state.SubsNil = false;
    a.state.ActiveID = "s1";
  }
  account(true);
  bringUp(link);
  ASSERT_TRUE(host::setSystemProxy(true, base::kHttpProxyPort, false).ok());
  EntitlementWatch w;

  entitlementRound(a, w, access, notify);
  EXPECT_TRUE(a.alive.load());
  EXPECT_TRUE(notified.empty());

  account(false);
  a.failoverAttempts = 3;
  entitlementRound(a, w, access, notify);
  EXPECT_FALSE(a.wantConnected.load());
  EXPECT_FALSE(a.alive.load());
  EXPECT_EQ(a.failoverAttempts.load(), 0);
  EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(corePid); }));
  EXPECT_EQ(status(), "Отключено · Оплатите доступ");
  EXPECT_EQ(proxyMode(), "'none'");
  EXPECT_EQ(notified, std::vector<std::string>{"Оплатите доступ"});

  // The user asks again while still blocked: stopped again, but the same reason is not repeated.
  a.wantConnected = true;
  entitlementRound(a, w, access, notify);
  EXPECT_FALSE(a.wantConnected.load());
  EXPECT_EQ(notified.size(), 1u);
  // A round with the tunnel neither up nor wanted forgets it; the next block notifies again.
  entitlementRound(a, w, access, notify);
  a.wantConnected = true;
  entitlementRound(a, w, access, notify);
  EXPECT_EQ(notified.size(), 2u);

  for (auto& t : spawned) t.join();
  EXPECT_TRUE(fake.unexpected().empty());
}

TEST_F(HealthNs, TheProxyWatchdogSwitchesOffAProxyNobodyServes) {
  a.clock = &base::systemClock();
  auto othersProxy = [&] {
    run({"gsettings", "set", "org.gnome.system.proxy.http", "host", "10.0.0.1"});
    run({"gsettings", "set", "org.gnome.system.proxy.http", "port", "3128"});
    run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"});
  };
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string modeAfter;
  };
  const std::vector<Row> rows = {
      {"tunnel down, a proxy another program set",
       [&] {
         a.alive = false;
         othersProxy();
       },
       "'none'"},
      {"ours: up in proxy mode with the system proxy on",
       [&] { ASSERT_TRUE(host::setSystemProxy(true, base::kHttpProxyPort, false).ok()); }, "'manual'"},
      {"up in proxy mode, the system proxy off",
       [&] {
         a.state.SysProxy = false;
         othersProxy();
       },
       "'none'"},
      {"up in TUN mode",
       [&] {
         a.state.Mode = "tun";
         othersProxy();
       },
       "'none'"},
      {"ours, but a foreign VPN holds the network",
       [&] {
         run({"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"});
         ASSERT_TRUE(host::setSystemProxy(true, base::kHttpProxyPort, false).ok());
       },
       "'none'"},
      {"down while the filter runs",
       [&] {
         a.alive = false;
         filterRunning() = 1;
         othersProxy();
       },
       "'manual'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    a.alive = true;
    a.state.Mode = "proxy";
    a.state.SysProxy = true;
    r.setup();
    proxyWatchdogRound(a);
    EXPECT_EQ(proxyMode(), r.modeAfter);
    filterRunning() = 0;
  }
}

TEST_F(HealthNs, TheProxyWatchdogActsWithinFiveSeconds) {
  run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"});
  base::Task loop([&](std::stop_token stop) { proxyWatchdogLoop(a, stop); });
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  clock.advance(4999);
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(proxyMode(), "'manual'");
  clock.advance(1);
  EXPECT_TRUE(testkit::waitFor([&] { return proxyMode() == "'none'"; }));
  loop.stop();
}

TEST_F(HealthNs, ANewAddressOnARealInterfaceRestartsTheTunnel) {
  a.clock = &base::systemClock();
  a.timings = testkit::scaledTimings(0.02);  // rounds every 160 ms, a second look after 60 ms
  refuseConnects();
  {
    std::lock_guard lock(a.mu);
    a.state.Subs = {{.ID = "s1", .URL = "https://sub.example/s1"}};
  }
  run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run({"ip", "addr", "add", "10.44.0.2/24", "dev", "v0"});
  run({"ip", "link", "set", "v0", "up"});
  a.alive = true;
  a.connectedAtBoot = a.clock->bootNow() - 60'000;
  std::atomic<int> reads{0};
  base::Task loop([&](std::stop_token stop) {
    underlayWatchLoop(a, stop, [&] {
      ++reads;
      return host::underlayIdentity();
    });
  });
  // Rounds on the first network change nothing.
  ASSERT_TRUE(testkit::waitFor([&] { return reads.load() >= 4; }));
  EXPECT_TRUE(a.lastReconnectAt.load().isNever());
  run({"ip", "addr", "add", "10.55.0.2/24", "dev", "v0"});
  EXPECT_TRUE(testkit::waitFor([&] { return !a.lastReconnectAt.load().isNever(); }, seconds(30)));
  EXPECT_TRUE(a.forceRestartTunnel.load());
  loop.stop();
}

// The whole road with the real connect: the server of the active link stops listening, the loop's
// probes fail, the ladder reconnects once, then moves to the live server and the probes pass again.
TEST_F(HealthNs, TheLadderClimbsToALiveServerWhenTheServerStopsListening) {
  a.clock = &base::systemClock();
  a.timings = testkit::scaledTimings(0.05);
  a.timings.healthProbeMs = 3000;
  a.timings.statsQueryMs = 10'000;
  a.timings.proxyConfirmMs = 30'000;
  a.timings.probePortWaitMs = 30'000;
  a.timings.smokeRequestMs = 5000;
  testkit::AcceptingListener other;
  const std::string first = vless(server.port());
  const std::string second = vless(other.port(), "22222222-2222-3333-4444-555555555555");
  setOnlySub(a, {first, second}, first);
  a.stickActiveRaw = true;
  ASSERT_TRUE(connectNow(a).ok());
  base::Task loop([&](std::stop_token stop) { faceWatchLoop(a, stop); });
  ASSERT_TRUE(
      testkit::waitFor([&] { return !a.lastTrafficAt.load().isNever(); }, seconds(60)));  // probes pass

  server.close();
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        std::lock_guard lock(a.mu);
        return a.connectedRaw == second;
      },
      seconds(120)));
  // Back on its feet: a passed probe resets the ladder.
  EXPECT_TRUE(testkit::waitFor([&] { return a.faceSoftFails.load() == 0 && a.faceSwitchCount.load() == 0; },
                               seconds(60)));
  loop.stop();
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Subs[0].ActiveRaw, second);
    EXPECT_EQ(a.status.rfind("Подключено · n · прокси", 0), 0u) << a.status;
  }
  // The tunnel's own cores: the first, its forced restart on the ladder's first run, the move.
  size_t tunnelStarts = 0;
  for (const auto& r : core.runs()) {
    const auto& argv = r["argv"];
    if (argv.size() == 4 && argv[1] == "run" &&
        argv[3].get<std::string>() == base::joinPath(a.dir, "xray.json"))
      ++tunnelStarts;
  }
  EXPECT_EQ(tunnelStarts, 3u);
}

}  // namespace
}  // namespace tolvo::engine
