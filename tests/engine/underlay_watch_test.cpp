// The underlay watch's sequences on the manual clock, the network's identity read from a script.
// The reconnect it starts is refused by the account, so a step shows whether it asked for one.
#include "engine/underlay_watch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/task.h"
#include "engine_fixture.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

constexpr const char* kRefused = "стенд: подключение отклонено";
constexpr const char* kHome = "wlp2s0=192.168.1.5";
constexpr const char* kCafe = "wlp2s0=10.20.0.7";
constexpr const char* kCable = "enp3s0=10.0.0.2,wlp2s0=10.20.0.7";

class UnderlayRounds : public EngineTest {
 protected:
  UnderlayRounds() {
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.AccountEnabled = false;
    a.state.BlockReason = kRefused;
    // No working links: the network-change pick has nothing to choose from and stays out.
    a.state.Subs = {{.ID = "s1", .URL = "https://sub.example/s1"}};
    a.state.SubsNil = false;
    a.wantConnected = true;
    a.alive = true;
    a.connectedAtBoot = clock.bootNow() - 60'000;
    a.setStatus("Подключено · n · прокси · bypass-ru");
  }

  struct Step {
    const char* what;
    std::function<void()> before;  // runs before the round
    std::string net;               // what the interfaces give in this round
    int64_t wait;
    bool reconnect;
    std::string accepted;
  };
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.before) s.before();
      net = s.net;
      a.lastReconnectAt = base::BootTime();
      a.forceRestartTunnel = false;
      const base::BootTime now = clock.bootNow();
      EXPECT_EQ(underlayRound(a, w, reader), s.wait);
      EXPECT_EQ(a.lastReconnectAt.load() == now && a.forceRestartTunnel.load(), s.reconnect);
      EXPECT_EQ(w.accepted, s.accepted);
      clock.advance(s.wait);
    }
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }

  std::string net;
  UnderlayReader reader = [this] { return net; };
  UnderlayWatch w;
};

TEST_F(UnderlayRounds, AChangeMustHoldForThreeSeconds) {
  run({
      {"the first identity is taken as it is", {}, kHome, 8000, false, kHome},
      {"unchanged", {}, kHome, 8000, false, kHome},
      {"no network at all is no change", {}, "", 8000, false, kHome},
      {"another network appears", {}, kCafe, 3000, false, kHome},
      {"and is gone again three seconds later", {}, kHome, 8000, false, kHome},
      {"another network appears once more", {}, kCafe, 3000, false, kHome},
      {"and gives way to none", {}, "", 8000, false, kHome},
      {"another network appears for good", {}, kCafe, 3000, false, kHome},
      {"and holds: the tunnel is restarted on it", {}, kCafe, 8000, true, kCafe},
  });
  EXPECT_EQ(status(), "Сеть сменилась · быстрый + web.probe.test…");
  EXPECT_TRUE(a.stickActiveRaw.load());
}

TEST_F(UnderlayRounds, ReconnectsAreFortyFiveSecondsApartAndNotRightAfterAConnect) {
  run({
      {"first", {}, kHome, 8000, false, kHome},
      {"a change", {}, kCafe, 3000, false, kHome},
      {"confirmed: reconnect", {}, kCafe, 8000, true, kCafe},
      {"a second change 11 s later", {}, kCable, 3000, false, kCafe},
      {"confirmed, but within 45 s of the last reconnect: accepted only", {}, kCable, 8000, false, kCable},
      {"a third change, confirmed 45 s after the reconnect",
       [&] { clock.advance(45'000 - 8000 - 3000 - 8000 - 3000); }, kHome, 3000, false, kCable},
      {"confirmed: reconnect", {}, kHome, 8000, true, kHome},
      {"long after, a change 41 s after a connect",
       [&] {
         clock.advance(60'000);
         a.connectedAtBoot = clock.bootNow() - 41'000;
       },
       kCafe, 3000, false, kHome},
      {"confirmed 44 s after the connect: accepted only", {}, kCafe, 8000, false, kCafe},
  });
}

TEST_F(UnderlayRounds, RecoveryPauseOrADownTunnelLeaveTheIdentityAlone) {
  run({
      {"first", {}, kHome, 8000, false, kHome},
      {"a change while the watcher recovers", [&] { a.recovering = true; }, kCafe, 8000, false, kHome},
      {"a change during a storm pause",
       [&] {
         a.recovering = false;
         a.stormPauseUntil = clock.bootNow() + 1;
       },
       kCafe, 8000, false, kHome},
      {"the tunnel is down: the identity is forgotten", [&] { a.alive = false; }, kCafe, 8000, false, ""},
      {"up again: the network is taken as it is", [&] { a.alive = true; }, kCafe, 8000, false, kCafe},
      {"not wanted: forgotten too", [&] { a.wantConnected = false; }, kHome, 8000, false, ""},
  });
}

TEST_F(UnderlayRounds, ADisconnectDuringTheSecondLookRestartsNothing) {
  run({
      {"first", {}, kHome, 8000, false, kHome},
      {"a change", {}, kCafe, 3000, false, kHome},
      {"confirmed after the user disconnected", [&] { a.wantConnected = false; }, kCafe, 8000, false, kCafe},
  });
  EXPECT_EQ(status(), "Подключено · n · прокси · bypass-ru");
}

TEST_F(UnderlayRounds, TheLoopReadsEveryEightSecondsUntilStopped) {
  std::atomic<int> reads{0};
  base::Task loop([&](std::stop_token stop) {
    underlayWatchLoop(a, stop, [&] {
      ++reads;
      return std::string(kHome);
    });
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    clock.advance(7999);
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(reads.load(), i - 1);
    clock.advance(1);
    ASSERT_TRUE(testkit::waitFor([&] { return reads.load() == i; }));
  }
  loop.stop();
  EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace tolvo::engine
