#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/wait.h"

namespace tolvo::base {
namespace {

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesThem) {
  ManualClock clock(1000);
  std::atomic<int> woke{0};
  std::jthread t([&] {
    if (clock.sleepFor(500)) woke = 1;
  });
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  clock.advance(499);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1);
  t.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.nowMs(), 1500);
}

TEST(Clock, StopTokenEndsASleepEarly) {
  for (Clock* clock : {static_cast<Clock*>(new ManualClock()), &systemClock()}) {
    std::atomic<int> result{-1};
    std::jthread t([&](std::stop_token st) { result = clock->sleepFor(60'000, st) ? 1 : 0; });
    t.request_stop();
    t.join();
    EXPECT_EQ(result.load(), 0);
    if (clock != &systemClock()) delete clock;
  }
}

}  // namespace
}  // namespace tolvo::base
