// The core watcher's rounds on a manual clock. Each "core" is a plain process handed over the way
// the connect hands over a started core, and crashed through its handle; no core executable is
// installed, so every reconnect the watcher makes fails at once and each round is one exit and the
// watcher's answer to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "engine/connect.h"
#include "engine/engine_fixture.h"
#include "engine/recovery.h"
#include "engine/watcher.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

std::string vless(int port) {
  return "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
         "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#n" + std::to_string(port);
}

class WatcherRounds : public ::testing::Test {
 protected:
  WatcherRounds() {
    a.dir = home.file(".tolvo-vpn-client");
    std::filesystem::create_directories(a.dir);
    a.clock = &clock;
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.Mode = "proxy";
    a.state.RoutingProfile = "proxy-all";
    setOnlySub(a, {vless(one.port())});
    a.wantConnected = true;
  }
  ~WatcherRounds() override {
    a.wantConnected = false;
    a.engineTasks.stopAndWait();
  }

  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  std::string activeRaw() {
    std::lock_guard lock(a.mu);
    return a.state.Subs.front().ActiveRaw;
  }
  // A running core, as a connect leaves it.
  void adopt(const std::string& statusText = "Подключено · test") {
    auto c = base::Child::spawn({.argv = {"sleep", "300"}});
    ASSERT_TRUE(c.ok());
    std::lock_guard lock(a.mu);
    adoptCoreLocked(a, std::move(*c));
    a.connectedRaw = a.state.Subs.front().ActiveRaw;
    a.status = statusText;
  }
  void crash() {
    std::lock_guard lock(a.mu);
    ASSERT_TRUE(a.proc && a.proc->signal(SIGKILL));
  }
  // Lets the exit handling run up to the wait it announces with text; the interface clean-up's
  // short pause on the way passes at once. The manual time then is when that wait began.
  void expectWait(const std::string& text, int sleepers = 1) {
    ASSERT_TRUE(testkit::waitFor([&] {
      if (status() == text) return clock.sleepers() == sleepers;
      if (clock.sleepers() >= sleepers) clock.advance(50);
      return false;
    })) << status();
  }
  // The wait of ms ends exactly then and not a millisecond sooner; then comes the reconnect.
  void expectReconnectAfter(int64_t ms, int sleepers = 1) {
    const base::BootTime began = clock.bootNow();
    clock.advance(ms - 1);
    EXPECT_EQ(clock.sleepers(), sleepers);
    clock.advance(1);
    ASSERT_TRUE(testkit::waitFor([&] { return a.lastReconnectAt.load() == began + ms && connectIdle(); }))
        << a.lastReconnectAt.load() - began;
  }
  bool connectIdle() {
    if (!a.connectMu.try_lock()) return false;
    a.connectMu.unlock();
    return !a.recovering.load() && clock.sleepers() == 0;
  }
  // The exit was handled and the watcher ended without waiting for anything.
  void expectEnded() {
    ASSERT_TRUE(testkit::waitFor([&] {
      if (a.engineTasks.running() == 0) return true;
      if (clock.sleepers() > 0) clock.advance(50);
      return false;
    }));
  }

  testkit::TempHome home;
  testkit::AcceptingListener one, two;
  base::ManualClock clock;
  app::App a;
};

TEST_F(WatcherRounds, DelaysGrowToThirtySecondsOnTheOneLink) {
  const std::vector<int64_t> delays = {1500, 2000, 4000, 8000, 16000, 30000, 30000};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE("exit " + std::to_string(i + 1));
    adopt();
    crash();
    expectWait("Переподключаюсь…");
    EXPECT_TRUE(a.recovering.load());
    EXPECT_FALSE(a.alive.load());
    expectReconnectAfter(delays[i]);
    EXPECT_EQ(a.failoverAttempts.load(), static_cast<int>(i + 1));
    EXPECT_EQ(activeRaw(), vless(one.port()));
    // Far apart, so that no five exits share one storm window.
    clock.advance(100'000);
  }
}

TEST_F(WatcherRounds, TheFirstStormFallsBackToProxyTheNextPauses) {
  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "tun";
  }
  const std::vector<int64_t> delays = {1500, 2000, 4000, 8000};
  auto fourQuickExits = [&] {
    for (int64_t d : delays) {
      adopt();
      crash();
      expectWait("Переподключаюсь…");
      expectReconnectAfter(d);
    }
  };
  fourQuickExits();
  // The fifth exit within 90 s: proxy mode with the system proxy, once per run.
  adopt();
  crash();
  expectWait("TUN нестабилен — переключаю на прокси…");
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Mode, "proxy");
    EXPECT_TRUE(a.state.SysProxy);
  }
  EXPECT_TRUE(a.tunFallbackDone.load());
  expectReconnectAfter(2000);
  EXPECT_EQ(a.failoverAttempts.load(), 0);

  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "tun";  // back to TUN by hand: the fall-back does not come again in this run
  }
  fourQuickExits();
  adopt();
  crash();
  expectWait("Слишком много обрывов — пауза 2 мин…");
  const base::BootTime pauseEnd = clock.bootNow() + 120'000;
  EXPECT_EQ(a.stormPauseUntil.load(), pauseEnd);
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Mode, "tun");
  }
  expectReconnectAfter(120'000);
  EXPECT_TRUE(a.stormPauseUntil.load().isNever());
  EXPECT_EQ(a.failoverAttempts.load(), 0);
}

TEST_F(WatcherRounds, TheFourthExitSwitchesServerOnlyThroughAnOpenGate) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    bool switches;
  };
  const std::vector<Row> rows = {
      {"no switch yet", [] {}, true},
      {"the last switch 60 s ago", [this] { a.lastFaceSwitch = clock.bootNow() - 60'000; }, true},
      {"the last switch 59 s ago", [this] { a.lastFaceSwitch = clock.bootNow() - 59'000; }, false},
      {"three switches made", [this] { a.faceSwitchCount = 3; }, false},
      {"auto failover off",
       [this] {
         std::lock_guard lock(a.mu);
         a.state.AutoFailover = false;
       },
       false},
      {"a pool of one", [this] { setOnlySub(a, {vless(one.port())}); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clock.advance(100'000);  // no storm window, no sticky hold-off left over from the last row
    resetRecoverCounters(a);
    a.lastFaceSwitch = base::BootTime();
    {
      std::lock_guard lock(a.mu);
      a.state.AutoFailover = true;
    }
    setOnlySub(a, {vless(one.port()), vless(two.port())});
    row.setup();
    a.failoverAttempts = 3;
    adopt();
    crash();
    if (row.switches) {
      ASSERT_TRUE(testkit::waitFor([&] {
        if (status().rfind("Смена сервера · ", 0) == 0) return clock.sleepers() == 1;
        if (clock.sleepers() > 0) clock.advance(50);
        return false;
      })) << status();
      EXPECT_EQ(activeRaw(), vless(two.port()));
      EXPECT_EQ(a.faceSwitchCount.load(), 1);
      EXPECT_EQ(a.lastFaceSwitch.load(), clock.bootNow());
      EXPECT_TRUE(a.stickActiveRaw.load());
    } else {
      expectWait("Переподключаюсь…");
      EXPECT_EQ(activeRaw(), vless(one.port()));
    }
    expectReconnectAfter(8000);
  }
}

TEST_F(WatcherRounds, ASidecarWithoutAnotherUsableOneKeepsReconnecting) {
  const std::string hy = "hy2://u:secret@127.0.0.1:" + std::to_string(one.port()) + "?sni=hy.example#h";
  const std::string other = "hy2://u:secret@127.0.0.1:" + std::to_string(two.port()) + "?sni=hy.example#h2";
  // The other Hysteria2 link fails its smoke test (no core to run it): nothing to move to.
  setOnlySub(a, {hy, other});
  a.failoverAttempts = 5;
  adopt();
  crash();
  expectWait("Переподключаюсь…");
  EXPECT_EQ(activeRaw(), hy);
  expectReconnectAfter(30'000);
}

TEST_F(WatcherRounds, AnAskedForStopOrAStopDuringTheWaitEndsTheRecovery) {
  // The disconnect's stop: its status stays and nothing recovers.
  adopt();
  std::thread stop([&] {
    std::lock_guard lock(a.mu);
    (void)stopLocked(a);
    a.status = "Отключено";
  });
  ASSERT_TRUE(testkit::waitFor([&] {
    if (clock.sleepers() > 0) clock.advance(50);
    return a.engineTasks.running() == 0;
  }));
  stop.join();
  EXPECT_EQ(status(), "Отключено");
  EXPECT_FALSE(a.recovering.load());
  EXPECT_EQ(a.failoverAttempts.load(), 0);

  // A disconnect while the watcher waits: no reconnect comes.
  adopt();
  crash();
  expectWait("Переподключаюсь…");
  const base::BootTime exitStamp = a.lastReconnectAt.load();
  a.wantConnected = false;
  clock.advance(1500);
  expectEnded();
  EXPECT_EQ(a.lastReconnectAt.load(), exitStamp);
  EXPECT_FALSE(a.recovering.load());

  // An exit while the tunnel is not wanted only clears what described the core.
  adopt();
  crash();
  expectEnded();
  EXPECT_EQ(status(), "Отключено · процесс xray завершился");
  EXPECT_FALSE(a.recovering.load());
  EXPECT_EQ(a.failoverAttempts.load(), 1);
}

TEST_F(WatcherRounds, AStaleWatcherLeavesTheNewerSessionAlone) {
  // A watcher waits to reconnect when a newer core (a user connect) starts.
  adopt();
  crash();
  expectWait("Переподключаюсь…");
  const base::BootTime exitStamp = a.lastReconnectAt.load();
  adopt("Подключено · newer");
  clock.advance(1500);
  ASSERT_TRUE(testkit::waitFor([&] { return a.engineTasks.running() == 1; }));
  EXPECT_EQ(a.lastReconnectAt.load(), exitStamp);
  EXPECT_EQ(status(), "Подключено · newer");
  EXPECT_TRUE(a.alive.load());
  crash();
  expectWait("Переподключаюсь…");
  expectReconnectAfter(2000);

  // A storm's pause, and meanwhile a newer core, its own counters and a newer pause.
  clock.advance(100'000);
  resetRecoverCounters(a);
  for (int64_t d : {1500, 2000, 4000, 8000}) {
    adopt();
    crash();
    expectWait("Переподключаюсь…");
    expectReconnectAfter(d);
  }
  adopt();
  crash();
  expectWait("Слишком много обрывов — пауза 2 мин…");
  adopt("Подключено · newer");
  // The newer core's exit during the pause only says so.
  crash();
  expectWait("Пауза после обрывов…");
  ASSERT_TRUE(testkit::waitFor([&] { return a.engineTasks.running() == 1; }));
  adopt("Подключено · newest");
  a.failoverAttempts = 2;
  const base::BootTime newerPause = clock.bootNow() + 500'000;
  a.stormPauseUntil = newerPause;
  const base::BootTime stamp = a.lastReconnectAt.load();
  clock.advance(120'000);
  ASSERT_TRUE(testkit::waitFor([&] { return a.engineTasks.running() == 1; }));
  EXPECT_EQ(a.stormPauseUntil.load(), newerPause);
  EXPECT_EQ(a.failoverAttempts.load(), 2);
  EXPECT_EQ(a.lastReconnectAt.load(), stamp);
  EXPECT_EQ(status(), "Подключено · newest");
}

}  // namespace
}  // namespace tolvo::engine
