/*
 * Drives the recovery helpers against an App whose manual clock lets storm windows be tested by
 * advancing time instead of sleeping. A reset must clear the counters yet keep the last face
 * switch and any storm pause. The TUN fallback must switch to proxy mode, save that state to disk
 * and refuse a second time in the same run.
 */
#include "engine/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "kit/temp_home.h"

namespace tolvo::engine {
namespace {

// The settings directory is created up front because the TUN fallback saves the state there, and
// the test reads it back with peekState.
struct RecoveryTest : ::testing::Test {
  RecoveryTest() {
    a.clock = &clock;
    a.dir = home.file(".tolvo-vpn-client");
    a.diskWritable = true;
    std::filesystem::create_directories(a.dir);
  }
  testkit::TempHome home;
  base::ManualClock clock;
  app::App a;
};

TEST_F(RecoveryTest, StormWindowsCountOnlyRecentEvents) {
  struct Row {
    const char* name;
    bool (*note)(app::App&);
    int64_t windowMs;
    int storm;
  };
  const Row rows[] = {{"crash", noteXrayCrashStorm, a.timings.crashStormWindowMs, 5},
                      {"soft", noteSoftRecoverStorm, a.timings.softStormWindowMs, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    resetRecoverCounters(a);
    // Events spaced so that the first has aged out exactly when the storm size would be reached.
    const int64_t step = r.windowMs / (r.storm - 1);
    for (int i = 1; i < r.storm; ++i) {
      EXPECT_FALSE(r.note(a)) << i;
      clock.advance(step);
    }
    clock.advance(1);  // the first event is now older than the window
    // With a storm of 5 and a window W, the events sit at 0, W/4, W/2 and 3W/4. At W+1 the first
    // has aged out, so this note makes only four in the window and the next one makes five.
    EXPECT_FALSE(r.note(a));
    EXPECT_TRUE(r.note(a));
    EXPECT_TRUE(r.note(a));
    resetRecoverCounters(a);
    EXPECT_FALSE(r.note(a));
  }
}

TEST_F(RecoveryTest, ResetLeavesTheLastSwitchAndAStormPause) {
  a.faceSoftFails = 3;
  a.failoverAttempts = 7;
  a.faceSwitchCount = 2;
  a.lastFaceSwitch = base::BootTime::fromMs(1234);
  a.stormPauseUntil = base::BootTime::fromMs(5678);
  resetRecoverCounters(a);
  EXPECT_EQ(a.faceSoftFails.load(), 0);
  EXPECT_EQ(a.failoverAttempts.load(), 0);
  EXPECT_EQ(a.faceSwitchCount.load(), 0);
  EXPECT_EQ(a.lastFaceSwitch.load(), base::BootTime::fromMs(1234));
  EXPECT_EQ(a.stormPauseUntil.load(), base::BootTime::fromMs(5678));
}

TEST_F(RecoveryTest, TunFallsBackToProxyOncePerRun) {
  a.state.Mode = "proxy";
  EXPECT_FALSE(maybeFallbackTunToProxy(a));
  EXPECT_FALSE(a.tunFallbackDone.load());

  a.state.Mode = "tun";
  a.state.SysProxy = false;
  ASSERT_TRUE(maybeFallbackTunToProxy(a));
  EXPECT_EQ(a.state.Mode, "proxy");
  EXPECT_TRUE(a.state.SysProxy);
  EXPECT_EQ(a.status, "TUN нестабилен — переключаю на прокси…");
  auto saved = app::peekState(a.dir);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->Mode, "proxy");

  a.state.Mode = "tun";
  EXPECT_FALSE(maybeFallbackTunToProxy(a));
  EXPECT_EQ(a.state.Mode, "tun");
}

}  // namespace
}  // namespace tolvo::engine
