// Rounds of the face-watch loop that need no probe: a tunnel that is down, paused, settling or not
// wanted, on the manual clock. A connect the loop starts is refused by the account, so a row
// shows whether the loop asked for one.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/task.h"
#include "engine/health.h"
#include "engine/recovery.h"
#include "engine_fixture.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

constexpr const char* kRefused = "стенд: подключение отклонено";

class FaceWatchRounds : public EngineTest {
 protected:
  FaceWatchRounds() { reset(); }

  void reset() {
    clock.advance(3'600'000);
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.AccountEnabled = false;
    a.state.BlockReason = kRefused;
    a.state.Subs = {{.ID = "s1", .Nodes = {vless(1)}, .ActiveRaw = vless(1)}};
    a.state.SubsNil = false;
    a.wantConnected = true;
    a.alive = false;
    a.recovering = false;
    a.connectsPending = 0;
    a.stickActiveRaw = false;
    a.lastReconnectAt = base::BootTime();
    a.connectedAtBoot = base::BootTime();
    a.stormPauseUntil = base::BootTime();
    resetRecoverCounters(a);
    a.setStatus("Отключено · процесс xray завершился");
    w = {};
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }

  FaceWatch w;
};

TEST_F(FaceWatchRounds, AWantedTunnelThatIsDownComesBackWhenNobodyElseIsAtIt) {
  const int64_t s = 1000;
  struct Row {
    const char* name;
    std::function<void(base::BootTime now)> setup;
    int64_t wait;
    bool reconnect;
    std::string status;  // empty: unchanged
  };
  const std::vector<Row> rows = {
      {"the watcher handles an exit", [&](base::BootTime) { a.recovering = true; }, 2 * s, false, ""},
      {"a connect action is on its way", [&](base::BootTime) { a.connectsPending = 1; }, 2 * s, false, ""},
      {"reconnected 29 s ago", [&](base::BootTime now) { a.lastReconnectAt = now - 29 * s; }, 2 * s, false,
       ""},
      {"reconnected 30 s ago", [&](base::BootTime now) { a.lastReconnectAt = now - 30 * s; }, 30 * s, true,
       "Обрыв · восстанавливаю…"},
      {"no reconnect yet, connected 59 s ago", [&](base::BootTime now) { a.connectedAtBoot = now - 59 * s; },
       2 * s, false, ""},
      {"no reconnect yet, connected 60 s ago", [&](base::BootTime now) { a.connectedAtBoot = now - 60 * s; },
       30 * s, true, "Обрыв · восстанавливаю…"},
      {"never connected", [](base::BootTime) {}, 30 * s, true, "Обрыв · восстанавливаю…"},
      {"the fourth recovery within 300 s is a soft storm",
       [&](base::BootTime now) {
         a.lastReconnectAt = now - 100 * s;
         for (int i = 0; i < 3; ++i) (void)noteSoftRecoverStorm(a);
         clock.advance(299 * s);
       },
       120 * s, false, "Канал нестабилен · пауза (без обрыва сессий)…"},
      {"three recoveries, the first 301 s ago, are no storm",
       [&](base::BootTime now) {
         a.lastReconnectAt = now - 100 * s;
         (void)noteSoftRecoverStorm(a);
         clock.advance(201 * s);
         (void)noteSoftRecoverStorm(a);
         (void)noteSoftRecoverStorm(a);
         clock.advance(100 * s);
       },
       30 * s, true, "Обрыв · восстанавливаю…"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    r.setup(clock.bootNow());
    const base::BootTime now = clock.bootNow();
    const base::BootTime lastReconnect = a.lastReconnectAt.load();
    const std::string before = status();

    EXPECT_EQ(faceWatchRound(a, w), r.wait);
    EXPECT_EQ(a.stickActiveRaw.load(), r.reconnect);
    EXPECT_EQ(a.lastReconnectAt.load(), r.reconnect ? now : lastReconnect);
    EXPECT_EQ(status(), r.status.empty() ? before : r.status);
    if (r.wait == 120 * s) {
      EXPECT_EQ(a.stormPauseUntil.load(), now + 120 * s);
    }
  }
}

TEST_F(FaceWatchRounds, ASoftStormPausesForItsTwoMinutesAndNoLonger) {
  a.lastReconnectAt = clock.bootNow() - 100'000;
  for (int i = 0; i < 3; ++i) (void)noteSoftRecoverStorm(a);
  a.faceSwitchCount = 3;
  a.faceSoftFails = 5;
  a.lastFaceSwitch = clock.bootNow() - 1000;
  ASSERT_EQ(faceWatchRound(a, w), 120'000);
  // Counted afresh after the storm: the switches spent before it are given back.
  EXPECT_EQ(a.faceSwitchCount.load(), 0);
  EXPECT_EQ(a.faceSoftFails.load(), 0);
  EXPECT_FALSE(a.lastFaceSwitch.load().isNever());
  // The paused rounds wait; the recoveries before the pause no longer count once it has passed.
  clock.advance(119'999);
  EXPECT_EQ(faceWatchRound(a, w), 2000);
  clock.advance(1);
  EXPECT_EQ(faceWatchRound(a, w), 30'000);
  EXPECT_EQ(status(), "Обрыв · восстанавливаю…");
  EXPECT_EQ(a.lastReconnectAt.load(), clock.bootNow());
}

TEST_F(FaceWatchRounds, AStormPauseKeepsTheLoopIdleAndItsCount) {
  a.stormPauseUntil = clock.bootNow() + 1;
  w.fails = 2;
  EXPECT_EQ(faceWatchRound(a, w), 2000);
  EXPECT_EQ(w.fails, 2);
  EXPECT_FALSE(a.stickActiveRaw.load());
  clock.advance(1);
  EXPECT_EQ(faceWatchRound(a, w), 30'000);  // paused no more: down and wanted, so it reconnects
  EXPECT_EQ(w.fails, 0);
}

TEST_F(FaceWatchRounds, LeftoverTextsBecomeDisconnectedOnceTheTunnelIsNotWanted) {
  struct Row {
    std::string before, after;
  } rows[] = {
      {"Проверка канала…", "Отключено"},
      {"Туннель не отвечает · восстанавливаю…", "Отключено"},
      {"Канал нестабилен · жду…", "Отключено"},
      {"Обрыв · восстанавливаю…", "Отключено"},
      {"Проверка канала… ещё", "Проверка канала… ещё"},
      {"Отключено · процесс xray завершился", "Отключено · процесс xray завершился"},
      {"Подписка обновлена", "Подписка обновлена"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.before);
    reset();
    a.wantConnected = false;
    a.setStatus(r.before);
    EXPECT_EQ(faceWatchRound(a, w), 2000);
    EXPECT_EQ(status(), r.after);
    EXPECT_FALSE(a.stickActiveRaw.load());
  }
}

TEST_F(FaceWatchRounds, AFreshOrUnwantedTunnelIsNotProbed) {
  struct Row {
    const char* name;
    bool wanted;
    int64_t upFor;
    int64_t wait;
    int failsAfter;
  } rows[] = {
      {"up 44 s", true, 44'999, 2000, 2},
      {"up 44 s, not wanted", false, 44'999, 2000, 2},
      {"up 45 s, not wanted", false, 45'000, 18'000, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    a.alive = true;
    a.wantConnected = r.wanted;
    a.connectedAtBoot = clock.bootNow() - r.upFor;
    w.fails = 2;
    EXPECT_EQ(faceWatchRound(a, w), r.wait);
    EXPECT_EQ(w.fails, r.failsAfter);
    EXPECT_EQ(status(), "Отключено · процесс xray завершился");
  }
}

TEST_F(FaceWatchRounds, TheLoopWaitsItsFirstTwelveSecondsAndEndsOnStop) {
  a.wantConnected = false;
  a.setStatus("Проверка канала…");
  base::Task loop([&](std::stop_token stop) { faceWatchLoop(a, stop); });
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  clock.advance(11'999);
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(status(), "Проверка канала…");
  clock.advance(1);
  EXPECT_TRUE(testkit::waitFor([&] { return status() == "Отключено"; }));
  loop.stop();  // the sleep it is in ends at once
  EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace tolvo::engine
