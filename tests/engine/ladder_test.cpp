// The rungs of the recovery ladder against servers on loopback, smoke-tested through the stand-in
// core. The connect that ends every run is refused by the account, so each row shows what the
// ladder decided and that it asked for a forced, sticky reconnect.
#include "engine/ladder.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "engine/failover_tried.h"
#include "engine/latency.h"
#include "engine/phantom_memory.h"
#include "engine_fixture.h"
#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

// reset sets this as the account's block reason with the account disabled, and every row expects
// recoverAfterFaceFail to fail with exactly this text, so each run ends at the refused connect
// after the ladder has already made its choice.
constexpr const char* kRefused = "стенд: подключение отклонено";

// The dead and deadToo ports are closed at construction so connects to them are refused, while
// live and liveToo keep accepting; wantConnected and alive are set once here because reset never
// touches them.
class Ladder : public EngineTest {
 protected:
  Ladder() {
    dead.close();
    deadToo.close();
    a.wantConnected = true;
    a.alive = true;
  }

  // A fresh state and fresh counters; an hour later, so nothing of the last row is still fresh.
  void reset(const std::vector<std::string>& pool, const std::string& active) {
    clock.advance(3'600'000);
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.Mode = "proxy";
    a.state.AccountEnabled = false;
    a.state.BlockReason = kRefused;
    a.state.Subs = {{.ID = "s1", .Nodes = pool, .ActiveRaw = active}};
    a.state.SubsNil = false;
    a.state.ActiveID = "s1";
    a.latMs.clear();
    a.state.LatCache.clear();
    a.faceSoftFails = 0;
    a.faceSwitchCount = 0;
    a.lastFaceSwitch = base::BootTime();
    a.forceRestartTunnel = false;
    a.stickActiveRaw = false;
    clearFailoverKindTried(a);
    // Phantom layer state has its own mutex, separate from a.mu, and the guard holds it until
    // reset returns.
    std::lock_guard lock(a.phantomLayerMu);
    a.phantomLayer.clear();
    a.phantomTried.clear();
  }
  // Read under a.mu, the lock that guards the state and the status text.
  std::string active() {
    std::lock_guard lock(a.mu);
    return a.state.Subs[0].ActiveRaw;
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }

  // dead and deadToo end up closed and live and liveToo accept; the row links point at these
  // ports.
  testkit::AcceptingListener dead, deadToo, live, liveToo;
};

TEST_F(Ladder, EachRungDoesItsOwnStep) {
  const std::string deadVless = vless(dead.port());
  const std::string liveVless = vless(live.port(), "22222222-2222-3333-4444-555555555555");
  const std::string deadVlessToo = vless(deadToo.port(), "33333333-2222-3333-4444-555555555555");
  const std::string deadHy2 = hy2(dead.port(), "h1");
  const std::string liveHy2 = hy2(liveToo.port(), "h2");
  const std::string bundle = fixtures::phantom({{"reality", deadVless}, {"cdn_direct", liveVless}});
  const std::string oneLayer = fixtures::phantom({{"reality", deadVless}}, "Q");

  // runsBefore is loaded into faceSoftFails before the run, and runsAfter is its expected value
  // afterwards. It rises by one on a plain reconnect and drops to 0 after any server or layer
  // switch.
  struct Row {
    const char* name;
    std::vector<std::string> pool;
    std::string current;
    int runsBefore;
    std::function<void()> setup;
    std::string status;  // a text ending in " мс" is matched up to its number
    std::string activeAfter;
    int runsAfter;
    int switchesAfter;
  };
  // Rows that block a switch (failover off, a switch 30 s ago, three switches already made, a pool
  // of one) all fall back to a plain reconnect. Their status differs from the early reconnect-only
  // rung, and the run count still climbs.
  const std::vector<Row> rows = {
      {"VLESS, first run: reconnect only",
       {deadVless, liveVless},
       deadVless,
       0,
       {},
       "Канал не отвечает · переподключаюсь…",
       deadVless,
       1,
       0},
      {"VLESS, second run: the live server",
       {deadVless, liveVless},
       deadVless,
       1,
       {},
       "Быстрый сервер · мс",
       liveVless,
       0,
       1},
      {"auto_failover off",
       {deadVless, liveVless},
       deadVless,
       1,
       [&] { a.state.AutoFailover = false; },
       "Канал нестабилен · переподключаюсь…",
       deadVless,
       2,
       0},
      {"a switch 30 s ago",
       {deadVless, liveVless},
       deadVless,
       1,
       [&] { a.lastFaceSwitch = clock.bootNow() - 30'000; },
       "Канал нестабилен · переподключаюсь…",
       deadVless,
       2,
       0},
      {"three switches made",
       {deadVless, liveVless},
       deadVless,
       1,
       [&] { a.faceSwitchCount = 3; },
       "Канал нестабилен · переподключаюсь…",
       deadVless,
       2,
       3},
      {"a pool of one",
       {deadVless},
       deadVless,
       1,
       {},
       "Канал нестабилен · переподключаюсь…",
       deadVless,
       2,
       0},
      {"every other server dead too: the next in failover order, untimed",
       {deadVless, deadVlessToo},
       deadVless,
       1,
       {},
       "Смена сервера…",
       deadVlessToo,
       0,
       1},
      {"Hy2, third run: reconnect only",
       {deadHy2, liveHy2},
       deadHy2,
       2,
       {},
       "Канал не отвечает · переподключаюсь…",
       deadHy2,
       3,
       0},
      {"Hy2, fourth run: the next live sidecar",
       {deadHy2, liveHy2},
       deadHy2,
       3,
       {},
       "Смена Hy2/AWG · мс",
       liveHy2,
       0,
       1},
      {"Hy2, fourth run, no other sidecar",
       {deadHy2, liveVless},
       deadHy2,
       3,
       {},
       "Канал нестабилен · переподключаюсь…",
       deadHy2,
       4,
       0},
      {"phantom, second run: reconnect only",
       {bundle, liveVless},
       bundle,
       1,
       {},
       "Phantom · переподключаюсь…",
       bundle,
       2,
       0},
      {"phantom, third run: its next layer",
       {bundle, liveVless},
       bundle,
       2,
       [&] { setPhantomLayerLocked(a, bundle, "reality"); },
       "Phantom · слой cdn_direct",
       bundle,
       0,
       1},
      {"phantom out of layers: a server switch in the same run",
       {oneLayer, liveVless},
       oneLayer,
       2,
       [&] { setPhantomLayerLocked(a, oneLayer, "reality"); },
       "Быстрый сервер · мс",
       liveVless,
       0,
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset(r.pool, r.current);
    // Set after reset, because reset zeroes faceSoftFails.
    a.faceSoftFails = r.runsBefore;
    if (r.setup) r.setup();
    // Every stamp the run writes, whether it switched or not, is expected to equal this value
    // exactly.
    const base::BootTime now = clock.bootNow();

    auto st = recoverAfterFaceFail(a);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), kRefused);
    const std::string s = status();
    const std::string suffix = " мс";
    // A row status ending in the suffix is a timed status. The actual text must start with the row
    // status minus that suffix, and the rest, for example "37 мс", must parse to at least 1 and
    // end with the suffix.
    if (r.status.size() > suffix.size() &&
        r.status.compare(r.status.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string prefix = r.status.substr(0, r.status.size() - suffix.size());
      EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
      // std::min keeps substr from throwing when the actual status is shorter than the prefix.
      const std::string digits = s.substr(std::min(prefix.size(), s.size()));
      EXPECT_GE(std::atoi(digits.c_str()), 1) << s;
      EXPECT_EQ(digits.substr(digits.size() - suffix.size()), suffix) << s;
    } else {
      EXPECT_EQ(s, r.status);
    }
    EXPECT_EQ(active(), r.activeAfter);
    EXPECT_EQ(a.faceSoftFails.load(), r.runsAfter);
    EXPECT_EQ(a.faceSwitchCount.load(), r.switchesAfter);
    EXPECT_EQ(a.lastFaceRecover.load(), now);
    EXPECT_EQ(a.lastReconnectAt.load(), now);
    EXPECT_TRUE(a.forceRestartTunnel.load());
    EXPECT_TRUE(a.stickActiveRaw.load());
    // The switch stamp is only checked where exactly one switch was made. On the three-switches
    // row the count comes from setup and the stamp is not asserted.
    if (r.switchesAfter == 1) {
      EXPECT_EQ(a.lastFaceSwitch.load(), now);
    }
  }
}

TEST_F(Ladder, AServerSwitchRemembersWhatItLearnt) {
  const std::string deadVless = vless(dead.port());
  const std::string liveVless = vless(live.port(), "22222222-2222-3333-4444-555555555555");
  reset({deadVless, liveVless}, deadVless);
  a.faceSoftFails = 1;
  // One prior soft fail on VLESS is the rung that switches to the live server, as in the table's
  // second row.
  ASSERT_FALSE(recoverAfterFaceFail(a).ok());
  ASSERT_EQ(active(), liveVless);
  // The switch to the live face marks its kind tried on the failed link's host again.
  EXPECT_TRUE(failoverKindTried(a, "127.0.0.1", "reality"));
  // The smoke-tested milliseconds went to the cache for the chosen face.
  auto cached = getLatCache(a, liveVless);
  // The cache is keyed by face, so the lookup by the live link finds the entry the smoke test
  // wrote.
  ASSERT_TRUE(cached.has_value());
  EXPECT_GE(*cached, 1);
  // The saved state holds the new active link.
  EXPECT_EQ(app::loadState(a.dir).state.Subs.at(0).ActiveRaw, liveVless);
}

}  // namespace
}  // namespace tolvo::engine
