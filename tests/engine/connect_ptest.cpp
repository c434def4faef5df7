// The connect and the stops against the stand-in core on the fixed proxy ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/routes.h"
#include "base/ports.h"
#include "base/process.h"
#include "engine/connect.h"
#include "engine/phantom_memory.h"
#include "engine_fixture.h"
#include "fakes/fake_service.h"
#include "kit/wait.h"
#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

bool pidAlive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// Another program's listener on a fixed loopback port.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_ = -1;
};

class ConnectTest : public EngineTest {
 protected:
  ConnectTest() {
    // The stand-in core may need seconds to listen under a sanitizer; the wait ends when it does.
    a.clock = &base::systemClock();
    a.timings.proxyConfirmMs = 30'000;
    a.state = fresh(server.port());
    a.diskWritable = true;
    a.wantConnected = true;
  }
  ~ConnectTest() override { (void)stopLockedSafe(a); }

  // Proxy mode without the system proxy, one subscription of one link to the server at port.
  static app::State fresh(int port) {
    app::State st = oneLinkState(vless(port), "proxy", "bypass-ru");
    st.TlsFragment = false;
    st.SysProxy = false;
    return st;
  }

  int corePid() {
    std::lock_guard lock(a.mu);
    return a.proc ? a.proc->pid() : 0;
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  void setLinks(const std::vector<std::string>& links, const std::string& url = "") {
    std::lock_guard lock(a.mu);
    a.state.Subs[0].URL = url;
    a.state.Subs[0].Nodes = links;
    a.state.Subs[0].Filtered.clear();
    a.state.Subs[0].ActiveRaw = links.front();
  }
  app::Sub sub() {
    std::lock_guard lock(a.mu);
    return a.state.Subs[0];
  }
  // The proxy outbound of the configuration the last core was started with.
  nlohmann::json lastOutbound() {
    auto runs = core.runs();
    return runs.empty() ? nlohmann::json() : runs.back()["config"]["outbounds"][0];
  }

  testkit::AcceptingListener server;
  std::unique_ptr<PortHolder> holder;
};

// The private network namespace of the test holds a panel address on loopback, where the stand-in
// service answers plain http, as the real client reaches it.
#define REQUIRE_PRIVATE_NETNS()                                                                      \
  do {                                                                                               \
    if (!std::getenv("TOLVO_NETNS_PRIVATE")) GTEST_SKIP() << "needs a network namespace of its own"; \
  } while (0)

constexpr const char* kPanel = "192.0.2.11";

void addPanelAddress() {
  auto ip = base::runProgram({"ip", "addr", "add", std::string(kPanel) + "/32", "dev", "lo"});
  ASSERT_TRUE(ip.ok() && ip->exitCode == 0);
}

TEST_F(ConnectTest, RestartsOnlyWhenWhatTheCoreRunsWithChanged) {
  struct Case {
    const char* name;
    std::function<void(app::App&, int port)> change;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"nothing", [](app::App&, int) {}, false},
      {"routing profile", [](app::App& a, int) { a.state.RoutingProfile = "proxy-all"; }, true},
      {"fragment", [](app::App& a, int) { a.state.TlsFragment = true; }, true},
      {"rotated key on the same endpoint",
       [](app::App& a, int port) {
         a.state.Subs[0].Nodes = {vless(port, "11111111-2222-3333-4444-555555555555", "&sni=other.example")};
         a.state.Subs[0].ActiveRaw = a.state.Subs[0].Nodes[0];
       },
       true},
      {"forced", [](app::App& a, int) { a.forceRestartTunnel = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connectNow(a).ok());
    const int before = corePid();
    const size_t runs = core.runs().size();
    ASSERT_TRUE(pidAlive(before));
    {
      std::lock_guard lock(a.mu);
      c.change(a, server.port());
    }
    auto st = connectNow(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(core.runs().size(), runs + (c.restart ? 1 : 0));
    EXPECT_EQ(corePid() != before, c.restart);
    if (c.restart) {
      EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(before); }));
    }
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.status.rfind("Подключено · n · прокси · ", 0), 0u) << a.status;
    EXPECT_EQ(a.connectedRaw, a.state.Subs[0].ActiveRaw);
  }
}

TEST_F(ConnectTest, ForcedRestartDatesTheStartBack) {
  ASSERT_TRUE(connectNow(a).ok());
  a.forceRestartTunnel = true;
  const int64_t unixBefore = a.clock->unixMs();
  const base::BootTime bootBefore = a.clock->bootNow();
  ASSERT_TRUE(connectNow(a).ok());
  const int64_t unixAfter = a.clock->unixMs();
  const base::BootTime bootAfter = a.clock->bootNow();
  // 27 s back from the new core's start, which on a loaded machine comes seconds into the connect.
  constexpr int64_t kBackMs = 27'000;
  EXPECT_GE(a.connectedAt.load(), unixBefore - kBackMs);
  EXPECT_LE(a.connectedAt.load(), unixAfter - kBackMs);
  EXPECT_GE(a.connectedAtBoot.load(), bootBefore - kBackMs);
  EXPECT_LE(a.connectedAtBoot.load(), bootAfter - kBackMs);
  EXPECT_FALSE(a.forceRestartTunnel.load());
}

TEST_F(ConnectTest, RefusalsLeaveNoCore) {
  const std::string appDir = a.dir;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string errorPart;
    std::string status;  // empty: left as it was
  };
  const std::vector<Case> cases = {
      {"missing HTTP inbound",
       [this] {
         core.set("skip_inbound", "http\n");
         a.timings.proxyConfirmMs = 8000;
       },
       "xray не слушает HTTP :10809 — порт свободен после старта",
       "xray не слушает HTTP :10809 — порт свободен после старта"},
      {"not wanted", [this] { a.wantConnected = false; }, "отключено", ""},
      {"no subscription, so the account refuses",
       [this] {
         std::lock_guard lock(a.mu);
         a.state.Subs.clear();
       },
       "Нет подписки", ""},
      {"a link that does not parse", [this] { setLinks({"vless://@"}); }, "", ""},
      {"a bundle without a usable layer",
       [this] {
         {
           std::lock_guard lock(a.mu);
           a.state.AllowUdp = false;
         }
         setLinks({fixtures::phantom({{"hy2", hy2(server.port())}})});
       },
       "Phantom: hy2: UDP выкл", ""},
      {"xray.json cannot be written",
       [appDir] { std::filesystem::create_directories(appDir + "/xray.json/x"); }, "xray.json", ""},
      {"a proxy port held by another program",
       [this] { holder = std::make_unique<PortHolder>(base::kSocksPort); }, "порт 10808 занят",
       "порт 10808 занят"},
      {"a core that cannot be started",
       [appDir] { std::filesystem::permissions(appDir + "/xray/xray", std::filesystem::perms(0644)); },
       "xray/xray", "Отключено · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.wantConnected = true;
    {
      std::lock_guard lock(a.mu);
      a.status = "before";
    }
    const size_t runs = core.runs().size();
    c.setup();
    auto st = connectNow(a);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find(c.errorPart), std::string::npos) << st.error().text();
    EXPECT_EQ(corePid(), 0);
    EXPECT_FALSE(a.alive.load());
    if (c.status.empty()) {
      EXPECT_EQ(status(), "before");
    } else {
      EXPECT_EQ(status().rfind(c.status, 0), 0u) << status();
    }
    // Only the confirmation's row got as far as a start.
    EXPECT_EQ(core.runs().size(), runs + (c.errorPart.find("10809") != std::string::npos ? 1 : 0));
    // Each row's cause is taken away again, so that the next row meets only its own.
    core.set("skip_inbound", "");
    holder.reset();
    std::filesystem::remove_all(appDir + "/xray.json");
    std::filesystem::permissions(appDir + "/xray/xray", std::filesystem::perms(0755));
    std::lock_guard lock(a.mu);
    a.state = ConnectTest::fresh(server.port());
  }
}

TEST_F(ConnectTest, AStartThatFailsAfterTheStopSaysSo) {
  auto first = connectNow(a);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const int old = corePid();
  std::filesystem::permissions(a.dir + "/xray/xray", std::filesystem::perms(0644));
  a.forceRestartTunnel = true;
  ASSERT_FALSE(connectNow(a).ok());
  EXPECT_TRUE(testkit::waitFor([&] { return ::kill(old, 0) != 0; }));
  EXPECT_EQ(status().rfind("Отключено · ", 0), 0u) << status();
  EXPECT_FALSE(a.alive.load());
}

TEST_F(ConnectTest, AnUnopenableLogKeepsNoCoreFromStarting) {
  std::filesystem::create_directories(a.dir + "/xray.log/x");
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_NE(corePid(), 0);
}

TEST_F(ConnectTest, ASecondConnectWaitsAndFindsNothingToRestart) {
  core.set("listen_delay_ms", "300");
  auto first = std::async(std::launch::async, [&] { return connectNow(a).ok(); });
  auto second = std::async(std::launch::async, [&] { return connectNow(a).ok(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(core.runs().size(), 1u);
}

TEST_F(ConnectTest, TheFetchedFeedReplacesTheLinksAndTheChoiceFollowsItsServer) {
  REQUIRE_PRIVATE_NETNS();
  addPanelAddress();
  fakes::FakeService fake;
  fake.listenAt(std::string(kPanel) + ":80", kPanel, 80);
  testkit::AcceptingListener other;
  // The same server under a new name, and another server first.
  const std::string renamed = vless(server.port()) + "-new";
  const std::string elsewhere = vless(other.port(), "99999999-2222-3333-4444-555555555555");
  fake.setSubscription("/sub/user/T1",
                       fakes::SubReply{.body = "#profile-title: x\n" + elsewhere + "\n" + renamed + "\n"});
  const std::string url = std::string("http://") + kPanel + "/sub/user/T1";
  struct Case {
    const char* name;
    std::string url;
    bool up;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"a file subscription", "", false, false},
      {"a subscription URL while the tunnel is up", url, true, false},
      {"a subscription URL while the tunnel is down", url, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)stopLockedSafe(a);
    {
      std::lock_guard lock(a.mu);
      a.state = fresh(server.port());
      a.state.PreferFastest = false;
    }
    if (c.up) {
      ASSERT_TRUE(connectNow(a).ok());
    }
    setLinks({vless(server.port())}, c.url);
    a.forceRestartTunnel = true;
    const size_t asked = fake.requestsTo("/sub/user/T1").size();
    auto st = connectNow(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(fake.requestsTo("/sub/user/T1").size(), asked + (c.fetched ? 1 : 0));
    const app::Sub s = sub();
    if (c.fetched) {
      EXPECT_EQ(s.Nodes, (std::vector<std::string>{elsewhere, renamed}));
      EXPECT_EQ(s.ActiveRaw, renamed);
      std::lock_guard lock(a.mu);
      EXPECT_EQ(a.connectedRaw, renamed);
    } else {
      EXPECT_EQ(s.Nodes, std::vector<std::string>{vless(server.port())});
      EXPECT_EQ(s.ActiveRaw, vless(server.port()));
    }
  }
}

// A fetch that fails leaves the stored links as they are; a chosen link outside the stored pool
// still gives way to its closest pool link, as when no fetch is made at all.
TEST_F(ConnectTest, AFailedFetchKeepsTheLinksAndTheChoiceMovesIntoThePool) {
  REQUIRE_PRIVATE_NETNS();
  addPanelAddress();
  fakes::FakeService fake;
  fake.listenAt(std::string(kPanel) + ":80", kPanel, 80);
  fake.setSubscription("/sub/user/T1", fakes::SubReply{.status = 503, .body = "later"});
  testkit::AcceptingListener other;
  const std::string outside = vless(other.port()), pooled = vless(server.port());
  setLinks({outside, pooled}, std::string("http://") + kPanel + "/sub/user/T1");
  {
    std::lock_guard lock(a.mu);
    a.state.PreferFastest = false;
    a.state.Subs[0].Filtered = {pooled};
    a.state.Subs[0].ActiveRaw = outside;
  }
  auto st = connectNow(a);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(fake.requestsTo("/sub/user/T1").empty());
  const app::Sub s = sub();
  EXPECT_EQ(s.Nodes, (std::vector<std::string>{outside, pooled}));
  EXPECT_EQ(s.Filtered, std::vector<std::string>{pooled});
  EXPECT_EQ(s.ActiveRaw, pooled);
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.connectedRaw, pooled);
}

TEST_F(ConnectTest, ADisconnectDuringAHeldFetchIsAnsweredAtOnce) {
  REQUIRE_PRIVATE_NETNS();
  addPanelAddress();
  fakes::FakeService fake;
  fake.listenAt(std::string(kPanel) + ":80", kPanel, 80);
  fake.setSubscription("/sub/user/T2", fakes::SubReply{.body = vless(server.port()) + "\n", .delayMs = 6000});
  setLinks({vless(server.port())}, std::string("http://") + kPanel + "/sub/user/T2");
  auto connect = std::async(std::launch::async, [&] { return connectNow(a); });
  // The request has come and is being held.
  ASSERT_TRUE(testkit::waitFor([&] { return fake.maxConcurrentSubs() > 0; }));
  api::ApiContext ctx{a, "t", {}};
  api::Reply res;
  api::handleDisconnect(ctx, api::Request{}, res);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  // The fetch is still held: the connect has not come back.
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto st = connect.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "отключено");
  EXPECT_TRUE(core.runs().empty());
  EXPECT_FALSE(a.alive.load());
  EXPECT_TRUE(a.engineTasks.waitIdle(30'000));
  EXPECT_EQ(status(), "Отключено");
}

// A disconnect while a connect waits for its core to listen ends that wait at once, and the
// connect ends as cut short even when the tunnel is wished again right after; a connect queued
// behind it follows the wish of that moment without waiting out the first one's confirmation.
TEST_F(ConnectTest, ADisconnectCutsTheConfirmationUnderWay) {
  // Longer than any test may take: only the cut can end the wait in time.
  a.timings.proxyConfirmMs = 600'000;
  struct Case {
    const char* name;
    bool wishedAgain;
  } cases[] = {{"nothing wished after it", false}, {"a connect asked right after it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)stopLockedSafe(a);
    a.wantConnected = true;
    const size_t started = core.tunnelRuns().size();
    core.set("skip_inbound", "socks\n");  // the confirmation waits for it
    auto first = std::async(std::launch::async, [&] { return connectNow(a); });
    ASSERT_TRUE(testkit::waitFor([&] { return core.tunnelRuns().size() == started + 1; }));
    core.set("skip_inbound", "");
    auto queued = std::async(std::launch::async, [&] { return connectNow(a); });

    api::ApiContext ctx{a, "t", {}};
    api::Reply res;
    api::handleDisconnect(ctx, api::Request{}, res);
    if (c.wishedAgain) a.wantConnected = true;
    auto ready = [](auto& f) {
      return testkit::waitFor(
          [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          std::chrono::seconds(60));
    };
    ASSERT_TRUE(ready(first));
    auto cut = first.get();
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cutShort(cut.error())) << cut.error().text();
    ASSERT_TRUE(ready(queued));
    auto next = queued.get();
    EXPECT_EQ(next.ok(), c.wishedAgain) << (next.ok() ? "" : next.error().text());
    EXPECT_EQ(a.alive.load(), c.wishedAgain);
    // The disconnect's own stop comes after the connects (a running core's watcher never idles).
    if (!c.wishedAgain) {
      ASSERT_TRUE(a.engineTasks.waitIdle(30'000));
      EXPECT_EQ(status(), "Отключено");
    }
  }
}

TEST_F(ConnectTest, TheFastestChoiceMeasuresOnceThenUsesWhatItKnows) {
  const int dead = fixtures::closedPort();
  testkit::AcceptingListener reality;
  // A plain REALITY face and one of the earliest face kind, on two servers: each later face kind
  // costs 10 s more, so the earlier kind wins.
  std::string early = vless(server.port());
  early.replace(early.rfind('#'), std::string::npos, "#tolvo-o");
  const std::string late = vless(reality.port());
  const std::string gone = vless(dead);
  {
    std::lock_guard lock(a.mu);
    a.state.PreferFastest = true;
  }
  setLinks({gone, late, early});
  ASSERT_TRUE(connectNow(a).ok());
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.connectedRaw, early);
    EXPECT_EQ(a.latMs.size(), 3u);
    EXPECT_EQ(a.latMs[gone], -1);
    EXPECT_GE(a.latMs[late], 0);
  }
  EXPECT_EQ(sub().ActiveRaw, early);
  const int timed = server.accepted() + reality.accepted();

  // Down again and connected without the sticky mark: the table answers, nothing is measured.
  (void)stopLockedSafe(a);
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_EQ(server.accepted() + reality.accepted(), timed);

  // Without the table, the latency cache answers.
  (void)stopLockedSafe(a);
  {
    std::lock_guard lock(a.mu);
    a.latMs.clear();
    a.state.Subs[0].ActiveRaw = gone;
  }
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_EQ(server.accepted() + reality.accepted(), timed);
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.latMs.size(), 1u);
  EXPECT_FALSE(a.connectedRaw.empty());
  EXPECT_NE(a.connectedRaw, gone);
}

TEST_F(ConnectTest, APhantomBundleConnectsThroughItsRememberedLayer) {
  const std::string bundle =
      fixtures::phantom({{"hy2", hy2(server.port())}, {"reality", vless(server.port())}});
  {
    std::lock_guard lock(a.mu);
    a.state.AllowUdp = false;
  }
  setLinks({bundle});
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_EQ(lastOutbound()["protocol"], "vless");
  EXPECT_EQ(getPhantomLayer(a, bundle), "reality");
  EXPECT_EQ(status(), "Подключено · P · reality · прокси · bypass-ru");
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.connectedRaw, bundle);
  }

  // UDP allowed again: the remembered layer still comes first, so nothing restarts.
  {
    std::lock_guard lock(a.mu);
    a.state.AllowUdp = true;
  }
  const size_t runs = core.runs().size();
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_EQ(core.runs().size(), runs);

  // That layer failed: the next one is dialled, remembered, and the tried set starts over.
  markPhantomTried(a, bundle, "reality");
  a.forceRestartTunnel = true;
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_EQ(core.runs().size(), runs + 1);
  EXPECT_EQ(lastOutbound()["protocol"], "hysteria");
  EXPECT_EQ(getPhantomLayer(a, bundle), "hy2");
  EXPECT_TRUE(getPhantomTried(a, bundle).empty());
  EXPECT_EQ(status(), "Подключено · P · hy2 · прокси · bypass-ru");
}

TEST_F(ConnectTest, StopEndsTheCoreAndItsState) {
  ASSERT_TRUE(connectNow(a).ok());
  const int pid = corePid();
  ASSERT_TRUE(pidAlive(pid));
  ASSERT_TRUE(stopLockedSafe(a).ok());
  EXPECT_FALSE(a.alive.load());
  EXPECT_EQ(corePid(), 0);
  {
    std::lock_guard lock(a.mu);
    EXPECT_TRUE(a.connectedRaw.empty());
  }
  // Reaped by its watcher, not left a zombie that kill(0) would still find.
  EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(pid); }));
}

TEST_F(ConnectTest, ACoreThatIgnoresTermIsKilledAtTheLimit) {
  core.set("ignore_sigterm", "1");
  a.timings.coreStopLimitMs = 400;
  ASSERT_TRUE(connectNow(a).ok());
  const int pid = corePid();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopLockedSafe(a).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
  // Gone and reaped by its watcher, not merely signalled.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ConnectTest, ACrashedCoreComesBackAndTheFourthExitMovesToAnotherServer) {
  // The watcher's waits scaled down to tens of milliseconds.
  a.timings.restartFirstDelayMs = 30;
  a.timings.restartDelayUnitMs = 20;
  testkit::AcceptingListener other;
  const std::string first = vless(server.port());
  std::string second = vless(other.port());
  second.replace(second.rfind('#'), std::string::npos, "#second");
  setLinks({first, second});
  {
    // Two live loopback servers time alike, so a fastest choice could take either: the first
    // connect takes the active link, as the exits below count on.
    std::lock_guard lock(a.mu);
    a.state.PreferFastest = false;
  }
  ASSERT_TRUE(connectNow(a).ok());
  // A new core whose connect has confirmed it.
  auto restarted = [&](int old) {
    return testkit::waitFor(
        [&] {
          if (!a.connectMu.try_lock()) return false;
          a.connectMu.unlock();
          const int now = corePid();
          return now != 0 && now != old && a.alive.load() && status().rfind("Подключено · ", 0) == 0;
        },
        std::chrono::seconds(60));
  };
  for (int exit = 1; exit <= 3; ++exit) {
    SCOPED_TRACE("exit " + std::to_string(exit));
    const int pid = corePid();
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(restarted(pid)) << status();
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.connectedRaw, first);
  }
  const int pid = corePid();
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(restarted(pid)) << status();
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.connectedRaw, second);
  }
  EXPECT_EQ(sub().ActiveRaw, second);
  EXPECT_EQ(status(), "Подключено · second · прокси · bypass-ru");
  EXPECT_EQ(a.faceSwitchCount.load(), 1);
  EXPECT_EQ(a.failoverAttempts.load(), 4);
}

}  // namespace
}  // namespace tolvo::engine
