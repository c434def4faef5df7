#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/clock.h"
#include "kit/wait.h"

namespace tolvo::base {
namespace {

// A loop as the engine writes them: work, then a long sleep through the clock seam.
std::function<void(std::stop_token)> loop(Clock& clock, std::atomic<int>& rounds, std::atomic<bool>& ended) {
  return [&clock, &rounds, &ended](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ++rounds;
      if (!clock.sleepFor(3'600'000, stop)) break;
    }
    ended = true;
  };
}

TEST(Task, AStopEndsALoopInTheMiddleOfItsSleep) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &systemClock()}) {
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    Task t(loop(*clock, rounds, ended));
    ASSERT_TRUE(testkit::waitFor([&] { return rounds.load() == 1; }));
    EXPECT_TRUE(t.running());
    const auto before = std::chrono::steady_clock::now();
    t.stop();
    // Far below the hour it was asleep for: the sleep itself woke on the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(rounds.load(), 1);
    EXPECT_FALSE(t.running());
    t.stop();  // a second stop is harmless
  }
}

TEST(Task, TheManualClockDrivesTheLoopUntilStopped) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  std::atomic<bool> ended{false};
  Task t(loop(clock, rounds, ended));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testkit::waitFor([&] { return rounds.load() == i && clock.sleepers() == 1; }));
    clock.advance(3'600'000);
  }
  ASSERT_TRUE(testkit::waitFor([&] { return rounds.load() == 4; }));
  t.stop();
  EXPECT_TRUE(ended.load());
}

TEST(Task, DroppingOrReplacingATaskStopsAndJoinsIt) {
  ManualClock clock;
  std::atomic<int> rounds1{0}, rounds2{0};
  std::atomic<bool> ended1{false}, ended2{false};
  {
    Task t(loop(clock, rounds1, ended1));
    ASSERT_TRUE(testkit::waitFor([&] { return rounds1.load() == 1; }));
    t = Task(loop(clock, rounds2, ended2));
    EXPECT_TRUE(ended1.load());  // the old one was joined by the assignment
    ASSERT_TRUE(testkit::waitFor([&] { return rounds2.load() == 1; }));
    EXPECT_FALSE(ended2.load());
  }
  EXPECT_TRUE(ended2.load());
}

TEST(Task, AThrowingBodyEndsItsTaskOnly) {
  std::atomic<bool> reached{false};
  Task t([&](std::stop_token) {
    reached = true;
    throw std::runtime_error("boom");
  });
  t.join();
  EXPECT_TRUE(reached.load());
  EXPECT_FALSE(t.running());
}

TEST(TaskGroup, ItsEndStopsEveryTaskAndWaitsForThem) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  std::atomic<bool> first{false}, second{false}, late{false};
  {
    TaskGroup g;
    g.start(loop(clock, rounds, first));
    g.start(loop(clock, rounds, second));
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 2; }));
    EXPECT_EQ(g.running(), 2);
    EXPECT_FALSE(g.waitIdle(10));
    g.stopAndWait();
    EXPECT_TRUE(first.load() && second.load());
    EXPECT_EQ(g.running(), 0);
    // One started after the stop still runs, with its token stopped, and is waited for too.
    g.start([&](std::stop_token stop) {
      late = stop.stop_requested();
      throw std::runtime_error("a throwing body counts as ended");
    });
  }
  EXPECT_TRUE(late.load());
}

}  // namespace
}  // namespace tolvo::base
