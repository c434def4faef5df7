#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/wait.h"

namespace tolvo::base {
namespace {

TEST(ManualClock, SleepersWakeWhenTheBootClockReachesThemAndAWallStepMovesNone) {
  for (const int64_t step : {int64_t{0}, int64_t{3'600'000}, int64_t{-3'600'000}}) {
    SCOPED_TRACE(step);
    ManualClock clock;
    const int64_t unixBefore = clock.unixMs();
    std::atomic<int> woke{0};
    std::jthread t([&] {
      if (clock.sleepFor(500)) woke = 1;
    });
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    clock.stepWall(step);
    clock.advance(499);
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1);
    t.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(clock.unixMs(), unixBefore + step + 500);
  }
}

TEST(Clock, StopTokenEndsASleepEarly) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &systemClock()}) {
    std::atomic<int> result{-1};
    std::jthread t([&](std::stop_token st) { result = clock->sleepFor(60'000, st) ? 1 : 0; });
    if (clock == &manual) {
      ASSERT_TRUE(testkit::waitFor([&] { return manual.sleepers() == 1; }));
    }
    t.request_stop();
    t.join();
    EXPECT_EQ(result.load(), 0);
  }
}

TEST(SystemClock, SleepsOnTheBootClockAndADeadlineThatPassedEndsTheSleepAtOnce) {
  Clock& clock = systemClock();
  const BootTime before = clock.bootNow();
  EXPECT_TRUE(clock.sleepFor(30));
  EXPECT_GE(clock.bootNow() - before, 30);

  // As after a resume: the deadline lies behind, so the sleep ends at once, however long ago.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.sleepUntil(clock.bootNow() - 600'000));
  EXPECT_TRUE(clock.sleepUntil(BootTime()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Unix time is the wall clock's.
  EXPECT_NEAR(static_cast<double>(clock.unixMs() / 1000), static_cast<double>(std::time(nullptr)), 2);
}

TEST(BootTime, NeverLiesBeforeEveryReadingSoEveryWindowFromItHasPassed) {
  ManualClock clock;
  const BootTime now = clock.bootNow(), never;
  EXPECT_TRUE(never.isNever());
  EXPECT_FALSE(now.isNever());
  EXPECT_LT(never, now);
  // Seconds after boot, ten years still count as passed since never.
  EXPECT_GT(now - never, int64_t{10} * 365 * 24 * 3'600'000);
  EXPECT_FALSE(now < never + 120'000);
}

// Runs a ticker of periodMs for n rounds, each taking roundMs of the manual clock, and gives when
// each round began, counted from the ticker's making. The clock moves only to the tick the ticker
// waits for, plus suspendMs once, while it waits after its first round.
std::vector<int64_t> roundStarts(int64_t periodMs, int64_t roundMs, int64_t suspendMs, size_t n) {
  ManualClock clock;
  const BootTime made = clock.bootNow();
  std::mutex mu;
  std::vector<int64_t> starts;
  auto count = [&] {
    std::lock_guard lock(mu);
    return starts.size();
  };
  std::jthread loop([&](std::stop_token stop) {
    Ticker tick(clock, periodMs);
    while (tick.wait(stop)) {
      {
        std::lock_guard lock(mu);
        starts.push_back(clock.bootNow() - made);
        if (starts.size() == n) return;
      }
      clock.advance(roundMs);
    }
  });
  bool suspended = false;
  while (count() < n) {
    // Parked: asleep until a tick still ahead, so no round can start until the clock moves. A
    // sleeper whose tick has come may not have woken yet, and its count would still change.
    if (!testkit::waitFor(
            [&] { return count() == n || (clock.sleepers() == 1 && clock.nextWake() > clock.bootNow()); }))
      break;
    if (count() == n) break;
    if (!suspended && count() == 1) {
      suspended = true;
      clock.advance(suspendMs);
      continue;
    }
    const BootTime due = clock.nextWake();
    clock.advance(due.isNever() ? 0 : std::max<int64_t>(0, due - clock.bootNow()));
  }
  loop.request_stop();
  return starts;
}

TEST(Ticker, TicksAtItsPeriodWhateverTheRoundsTakeAndRunsOnceForTicksItMissed) {
  struct Row {
    const char* name;
    int64_t roundMs, suspendMs;
    std::vector<int64_t> starts;
  } rows[] = {
      {"rounds that take no time", 0, 0, {1000, 2000, 3000, 4000}},
      {"a round's time does not push the next tick", 300, 0, {1000, 2000, 3000, 4000}},
      {"rounds longer than the period follow each other at once", 1500, 0, {1000, 2500, 4000, 5500}},
      {"a suspend of ten periods gives one round on waking, then the period again",
       0,
       10'000,
       {1000, 11'000, 12'000, 13'000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(roundStarts(1000, r.roundMs, r.suspendMs, r.starts.size()), r.starts);
  }
}

}  // namespace
}  // namespace tolvo::base
