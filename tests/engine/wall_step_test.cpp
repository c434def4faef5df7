// The engine's intervals against a wall clock that is set while they run (NTP after a resume, the
// user): an hour forward or back changes none of them. Each interval starts, the wall clock steps,
// and the manual time passes to a millisecond before its end and to its end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/health.h"
#include "engine/latency.h"
#include "engine/pool_upkeep.h"
#include "engine/recovery.h"
#include "engine/server_switch.h"
#include "engine/sticky.h"
#include "engine_fixture.h"

namespace tolvo::engine {
namespace {

class WallStep : public EngineTest {
 protected:
  // A new App on the fixture's clock with nothing started: wanted but down, its connects refused
  // by the account, so a round of the face-watch loop that reconnects returns at once.
  std::unique_ptr<app::App> fresh() {
    auto b = std::make_unique<app::App>();
    b->dir = a.dir;
    b->clock = &clock;
    b->probeTargets = a.probeTargets;
    b->timings = a.timings;
    b->state = app::defaultState();
    b->diskWritable = true;
    b->state.AccountEnabled = false;
    b->state.BlockReason = "стенд: подключение отклонено";
    b->wantConnected = true;
    return b;
  }
};

TEST_F(WallStep, AnHourForwardOrBackChangesNoInterval) {
  const std::string x = vless(1), y = vless(2);
  struct Row {
    const char* name;
    int64_t lengthMs;  // from the start to the first millisecond it no longer holds
    std::function<void(app::App&)> start;
    std::function<bool(app::App&)> inForce;
  };
  const std::vector<Row> rows = {
      {"the storm pause keeps the face-watch loop idle", 120'000,
       [](app::App& b) { b.stormPauseUntil = b.clock->bootNow() + b.timings.stormPauseMs; },
       [](app::App& b) {
         FaceWatch w;
         return faceWatchRound(b, w) == b.timings.faceWatchIdleMs;
       }},
      {"a fresh tunnel is not probed", 45'000,
       [](app::App& b) {
         b.alive = true;
         b.connectedAtBoot = b.clock->bootNow();
       },
       [](app::App& b) {
         FaceWatch w;
         return faceWatchRound(b, w) == b.timings.faceWatchIdleMs;
       }},
      {"the server switch gate stays closed after a switch", 60'000,
       [](app::App& b) { b.lastFaceSwitch = b.clock->bootNow(); },
       [](app::App& b) { return !faceSwitchGateOpen(b, true, 2); }},
      {"the switch hold-off", 20'000, [&](app::App& b) { noteSwitch(b.sticky, x); },
       [&](app::App& b) { return !maySwitchAway(b.sticky, y); }},
      {"the sticky link's hold", 45'000, [&](app::App& b) { rememberSticky(b.sticky, x); },
       [&](app::App& b) { return !maySwitchAway(b.sticky, x); }},
      {"a crash counts towards a storm", 90'001,
       [](app::App& b) {
         for (int i = 0; i < 4; ++i) (void)noteXrayCrashStorm(b);
       },
       [](app::App& b) { return noteXrayCrashStorm(b); }},
      {"a recovery counts towards a soft storm", 300'001,
       [](app::App& b) {
         for (int i = 0; i < 3; ++i) (void)noteSoftRecoverStorm(b);
       },
       [](app::App& b) { return noteSoftRecoverStorm(b); }},
      {"a measured latency stays fresh", 600'001, [&](app::App& b) { putLatCache(b, x, 42); },
       [&](app::App& b) { return getLatCache(b, x).has_value(); }},
      {"the pool's TCP refresh is claimed once in its period", 300'000,
       [](app::App& b) { maybeRefreshWorkingPoolTCP(b); },
       [](app::App& b) {
         const base::BootTime before = b.lastPoolRefresh.load();
         maybeRefreshWorkingPoolTCP(b);
         return b.lastPoolRefresh.load() == before;
       }},
  };
  for (const auto& r : rows) {
    for (const int64_t step : {int64_t{0}, int64_t{3'600'000}, int64_t{-3'600'000}}) {
      for (const bool atEnd : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + ", step " + std::to_string(step) + (atEnd ? ", at its end" : ""));
        auto b = fresh();
        r.start(*b);
        clock.stepWall(step);
        clock.advance(r.lengthMs - (atEnd ? 0 : 1));
        EXPECT_EQ(r.inForce(*b), !atEnd);
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::engine
