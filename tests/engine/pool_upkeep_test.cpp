/*
 * Tests the upkeep that reshapes the active subscription's pool in place: pruning links marked
 * dead, pruning by the allowed protocols, marking a face dead, and the background TCP refresh that
 * measures the pool, prunes it and saves. The fixture's sub installs one subscription as the only
 * and active one and returns a reference into the state. The fixture's cache writes a latency
 * entry keyed by the link's face and dated by the test clock. The Locked functions are called with
 * a.mu held, and the refresh tests poll latMs under that mutex to see a run's results.
 */
#include "engine/pool_upkeep.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/engine_fixture.h"
#include "engine/latency.h"
#include "engine/link_fixtures.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

using testkit::AcceptingListener;

class PoolUpkeep : public EngineTest {
 protected:
  // Starts from the default state with the disk writable; the refresh test below reads the saved
  // state back from a.dir.
  PoolUpkeep() {
    a.state = app::defaultState();
    a.diskWritable = true;
  }
  // The active subscription, made the only one.
  app::Sub& sub(std::vector<std::string> feed, std::vector<std::string> pool, std::string active) {
    app::Sub s;
    s.ID = "s1";
    s.Nodes = std::move(feed);
    s.Filtered = std::move(pool);
    s.ActiveRaw = std::move(active);
    a.state.Subs = {s};
    a.state.SubsNil = false;
    a.state.ActiveID = "s1";
    // The reference stays valid only until the next sub call replaces Subs.
    return a.state.Subs.front();
  }
  void cache(const std::string& raw, int64_t ms, int64_t ageMs) {
    // The entry is dated ageMs before the clock's present time; latMs is left to the caller.
    a.state.LatCache[latencyFaceKeyRaw(raw)] = {ms, clock.unixMs() - ageMs};
  }
};

// How a link's latency stands before the prune.
enum class Mark {
  Measured,         // latMs 5, fresh cache 5
  LatDeadFresh,     // latMs -1 while its face's measurement is fresh
  LatDeadStale,     // latMs -1, its face last measured eleven minutes ago
  LatDeadUncached,  // latMs -1, its face never cached (or its entry cleared)
  CacheDead,        // a fresh negative cache entry alone
  CacheDeadStale,   // a negative cache entry eleven minutes old
  Unknown,          // nothing at all
};

TEST_F(PoolUpkeep, DeadLinksLeaveThePoolAndADeadMarkAgesWithItsFace) {
  // Eleven minutes, which is past the ten-minute window checked at the end of
  // AFaceMarkedDeadLeavesThePool.
  const int64_t stale = 11 * 60'000;
  struct Case {
    const char* name;
    std::vector<Mark> marks;  // one link each, on its own face
    int active;               // index of the active link
    std::vector<int> survivors;
    int activeAfter;  // index; -1: the active text as it was
  } cases[] = {
      {"nothing dead: untouched", {Mark::Measured, Mark::Unknown, Mark::LatDeadStale}, 1, {0, 1, 2}, 1},
      {"every link dead: empty pool, active kept",
       {Mark::LatDeadFresh, Mark::CacheDead, Mark::LatDeadFresh},
       1,
       {},
       1},
      {"the active link pruned: the first survivor",
       {Mark::Measured, Mark::CacheDead, Mark::Unknown},
       1,
       {0, 2},
       0},
      {"another link pruned: active stays", {Mark::CacheDead, Mark::Measured, Mark::Measured}, 2, {1, 2}, 2},
      {"dead marks age out with the cache",
       {Mark::LatDeadStale, Mark::CacheDeadStale, Mark::LatDeadUncached, Mark::LatDeadFresh},
       0,
       {0, 1, 2},
       0},
  };
  // From the cases, a link leaves the pool when its latMs is -1 and its face has a fresh entry of
  // any value, or when its face's fresh entry is -1; a stale entry or no entry lets it stay. In
  // the last case all three aging forms survive, while the LatDeadFresh link at index 3 goes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both maps are cleared, so one case's marks never carry into the next.
    a.latMs.clear();
    a.state.LatCache.clear();
    std::vector<std::string> pool;
    for (size_t i = 0; i < c.marks.size(); ++i) {
      // Each link gets its own port, hence its own face, so one link's cache entry never marks
      // another.
      const std::string raw = vless(20001 + static_cast<int>(i));
      pool.push_back(raw);
      switch (c.marks[i]) {
        case Mark::Measured:
          a.latMs[raw] = 5;
          cache(raw, 5, 0);
          break;
        case Mark::LatDeadFresh:
          a.latMs[raw] = -1;
          // The entry is positive but fresh: the -1 in latMs decides, and the fresh face lets it
          // count.
          cache(raw, 12, 1000);
          break;
        case Mark::LatDeadStale:
          a.latMs[raw] = -1;
          cache(raw, -1, stale);
          break;
        case Mark::LatDeadUncached:
          a.latMs[raw] = -1;
          break;
        case Mark::CacheDead:
          cache(raw, -1, 0);
          break;
        case Mark::CacheDeadStale:
          cache(raw, -1, stale);
          break;
        case Mark::Unknown:
          break;
      }
    }
    // The feed holds one link beyond the pool, so falling back to the feed at an empty pool gives
    // a list that differs from the pool.
    std::vector<std::string> feed = pool;
    feed.push_back(vless(20100));
    app::Sub& s = sub(feed, pool, pool[c.active]);
    std::vector<std::string> want;
    for (int i : c.survivors) want.push_back(pool[i]);
    {
      std::lock_guard lock(a.mu);
      pruneDeadFromFilteredLocked(a);
    }
    EXPECT_EQ(s.Filtered, want);
    // activeAfter indexes the pool; in the every-dead case the active text stays even though it
    // was pruned.
    EXPECT_EQ(s.ActiveRaw, pool[c.activeAfter]);
    if (want.empty()) {
      // An empty pool makes workingNodes fall back to the whole feed.
      EXPECT_EQ(s.workingNodes(), feed);
    }
  }
}

TEST_F(PoolUpkeep, AnActiveLinkOnASurvivorsEndpointIsKept) {
  const std::string dead = vless(20001), kept = vless(20002);
  // The copy differs from kept only in its tail, and the prune counts it as kept's endpoint, so
  // the active link is not replaced and its padding is left as it was.
  const std::string sameEndpoint = kept.substr(0, kept.size() - 1) + "renamed";
  a.latMs[dead] = -1;
  cache(dead, -1, 0);
  app::Sub& s = sub({dead, kept}, {dead, kept}, "  " + sameEndpoint + " ");
  std::lock_guard lock(a.mu);
  pruneDeadFromFilteredLocked(a);
  EXPECT_EQ(s.Filtered, std::vector<std::string>{kept});
  EXPECT_EQ(s.ActiveRaw, "  " + sameEndpoint + " ");
}

TEST_F(PoolUpkeep, TheProtocolOptionsReshapeThePool) {
  using fixtures::hy2;
  using fixtures::phantom;
  const std::string h1 = hy2("h1.example", 443), w1 = fixtures::awg("w1.example:51820");
  const std::string ph = phantom({{"reality", vless(443)}});
  std::vector<std::string> vl;
  // Seven VLESS links with their own hosts and ids, one more than the default pool of six, so a
  // rebuild from the feed leaves vl[6] out.
  for (int i = 0; i < 7; ++i)
    vl.push_back(fixtures::vless("11111111-2222-3333-4444-55555555555" + std::to_string(i),
                                 "v" + std::to_string(i) + ".example", 443, "pbk=k",
                                 "v" + std::to_string(i)));
  const std::vector<std::string> feed = {ph, h1, w1, vl[0], vl[1], vl[2], vl[3], vl[4], vl[5], vl[6]};
  struct Case {
    const char* name;
    bool udp, tcp;
    std::vector<std::string> pool;
    std::string active;
    std::vector<std::string> poolAfter;
    std::string activeAfter;
  } cases[] = {
      {"UDP off drops the sidecars; an active sidecar gets the stable pick",
       false,
       true,
       {h1, w1, vl[2], vl[1]},
       h1,
       {vl[2], vl[1]},
       vl[1]},
      {"UDP off on a sidecar pool: rebuilt from the feed",
       false,
       true,
       {h1, w1},
       w1,
       {ph, vl[0], vl[1], vl[2], vl[3], vl[4], vl[5]},
       vl[0]},
      {"TCP off keeps the sidecars and phantoms", true, false, {ph, h1, vl[3]}, vl[3], {ph, h1}, ph},
      {"both on: unchanged", true, true, {h1, vl[3]}, vl[3], {h1, vl[3]}, vl[3]},
      {"no pool yet: one from the feed",
       true,
       true,
       {},
       vl[6],
       {ph, h1, w1, vl[0], vl[1], vl[2], vl[3], vl[4], vl[5]},
       vl[0]},
  };
  // Worked case two: with UDP off, a pool of only sidecars has nothing left, so it is rebuilt from
  // the feed as the phantom and the first six VLESS links, and the active sidecar becomes vl[0].
  // In case one, the active hy2 link moves to the stable pick vl[1], not to the first survivor
  // vl[2]. In case five, the active vl[6] is outside the new pool and becomes vl[0].
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.AllowUdp = c.udp;
    a.state.AllowTcp = c.tcp;
    app::Sub& s = sub(feed, c.pool, c.active);
    {
      std::lock_guard lock(a.mu);
      prunePoolByProtoLocked(a);
    }
    EXPECT_EQ(s.Filtered, c.poolAfter);
    EXPECT_EQ(s.ActiveRaw, c.activeAfter);
  }

  // Nothing of an allowed protocol anywhere: the pool stays as it was.
  a.state.AllowUdp = false;
  a.state.AllowTcp = true;
  app::Sub& s = sub({h1, w1}, {h1}, h1);
  std::lock_guard lock(a.mu);
  prunePoolByProtoLocked(a);
  EXPECT_EQ(s.Filtered, std::vector<std::string>{h1});
  EXPECT_EQ(s.ActiveRaw, h1);
}

TEST_F(PoolUpkeep, AFaceMarkedDeadLeavesThePool) {
  const std::string x = vless(20001), y = vless(20002), broken = "vless://broken";
  app::Sub& s = sub({x, y, broken}, {x, y, broken}, x);
  std::lock_guard lock(a.mu);
  // An empty text marks nothing and leaves the pool whole.
  markFaceDeadLocked(a, "");
  EXPECT_TRUE(a.latMs.empty());
  EXPECT_EQ(s.Filtered.size(), 3u);

  // x gets -1 in latMs and a -1 cache entry dated now, leaves the pool, and the active link moves
  // to y.
  markFaceDeadLocked(a, x);
  EXPECT_EQ(a.latMs[x], -1);
  ASSERT_EQ(a.state.LatCache.size(), 1u);
  EXPECT_EQ(a.state.LatCache[latencyFaceKeyRaw(x)].ms, -1);
  EXPECT_EQ(a.state.LatCache[latencyFaceKeyRaw(x)].at, clock.unixMs());
  EXPECT_EQ(s.Filtered, (std::vector<std::string>{y, broken}));
  EXPECT_EQ(s.ActiveRaw, y);

  // Without a face key only latMs carries the mark.
  markFaceDeadLocked(a, broken);
  EXPECT_EQ(a.latMs[broken], -1);
  EXPECT_EQ(a.state.LatCache.size(), 1u);
  EXPECT_EQ(s.Filtered, std::vector<std::string>{y});

  // Ten minutes on the face counts again.
  clock.advance(600'001);
  // broken's mark in latMs is erased, so only x's aged face decides. 600001 ms is just past ten
  // minutes, and x stays although its latMs is still -1.
  a.latMs.erase(broken);
  s.Filtered = {x, y};
  // Runs under the lock taken above, which this test holds to its end.
  pruneDeadFromFilteredLocked(a);
  EXPECT_EQ(s.Filtered, (std::vector<std::string>{x, y}));
}

class PoolRefresh : public PoolUpkeep {
 protected:
  // The run has applied its results: they and the save happen under one hold of mu.
  bool applied(const std::string& raw) {
    std::lock_guard lock(a.mu);
    return a.latMs.count(raw) > 0;
  }
  // A loopback server that accepts, so the TCP check of a link on its port succeeds; accepted
  // counts the connections.
  AcceptingListener server;
};

TEST_F(PoolRefresh, OneRunPerFiveMinutesCountedFromTheClaim) {
  const std::string link = vless(server.port());
  sub({link}, {link}, link);
  const base::BootTime t0 = clock.bootNow();
  // The claim stamps lastPoolRefresh before the call returns, while the measuring runs in the
  // background.
  maybeRefreshWorkingPoolTCP(a);
  EXPECT_EQ(a.lastPoolRefresh.load(), t0);
  ASSERT_TRUE(testkit::waitFor([&] { return applied(link); }));
  EXPECT_EQ(server.accepted(), 1);

  {
    std::lock_guard lock(a.mu);
    // latMs is cleared so that applied shows the second run and not the first.
    a.latMs.clear();
  }
  // One millisecond short of the window nothing runs and the stamp stays. At the full window a run
  // starts, and the stamp becomes t0 + kPoolRefreshEveryMs, the time of the new claim.
  clock.advance(kPoolRefreshEveryMs - 1);
  maybeRefreshWorkingPoolTCP(a);
  EXPECT_EQ(a.lastPoolRefresh.load(), t0);
  clock.advance(1);
  maybeRefreshWorkingPoolTCP(a);
  EXPECT_EQ(a.lastPoolRefresh.load(), t0 + kPoolRefreshEveryMs);
  ASSERT_TRUE(testkit::waitFor([&] { return applied(link); }));
  EXPECT_EQ(server.accepted(), 2);

  // A subscription without links uses up its window all the same.
  sub({}, {}, "");
  clock.advance(kPoolRefreshEveryMs);
  maybeRefreshWorkingPoolTCP(a);
  EXPECT_EQ(a.lastPoolRefresh.load(), t0 + 2 * kPoolRefreshEveryMs);
}

// The run belongs to the engine: the end of the App's tasks waits for it, so it never outlives the
// App it writes into.
TEST_F(PoolRefresh, TheRunEndsWithTheEnginesTasks) {
  const std::string link = vless(server.port());
  sub({link}, {link}, link);
  maybeRefreshWorkingPoolTCP(a);
  // stopAndWait waits for the run, so its result is already in latMs without polling.
  a.engineTasks.stopAndWait();
  EXPECT_TRUE(applied(link));
}

TEST_F(PoolRefresh, ResultsArePrunedSavedAndAFallenTunnelGetsTheFastestLink) {
  // A port that refuses connections, so the link on it fails its check.
  testkit::RefusingPort refusing;
  const std::string good = vless(server.port()), dead = vless(refusing.port());
  const std::string elsewhere = vless(20100);  // in the feed, outside the pool
  struct Case {
    const char* name;
    bool alive;
    std::optional<bool> preferFastest;
    std::vector<std::string> pool;
    std::string active;
    std::string activeAfter;
  } cases[] = {
      {"tunnel up: no re-pick", true, true, {good}, elsewhere, elsewhere},
      {"tunnel down, prefer_fastest on: the fastest", false, true, {good}, elsewhere, good},
      {"tunnel down, prefer_fastest off", false, false, {good}, elsewhere, elsewhere},
      {"tunnel down, prefer_fastest absent", false, std::nullopt, {good}, elsewhere, elsewhere},
      {"a failed link is pruned", true, true, {dead, good}, dead, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.latMs.clear();
    a.state.LatCache.clear();
    a.state.PreferFastest = c.preferFastest;
    a.alive = c.alive;
    // The stamp is reset so that every case can claim a run at once.
    a.lastPoolRefresh = base::BootTime();
    sub({good, dead, elsewhere}, c.pool, c.active);
    maybeRefreshWorkingPoolTCP(a);
    ASSERT_TRUE(testkit::waitFor([&] { return applied(good); }));
    std::lock_guard lock(a.mu);
    EXPECT_GE(a.latMs[good], 0);
    // dead is measured only where the pool holds it, so the count is 1 in the last case and 0
    // otherwise.
    EXPECT_EQ(a.latMs.count(dead), c.pool.size() - 1);
    const app::Sub& s = a.state.Subs.front();
    EXPECT_EQ(s.Filtered, std::vector<std::string>{good});
    // The active link moves only when the tunnel is down and PreferFastest is true, or when the
    // active link was pruned; an absent PreferFastest acts like false.
    EXPECT_EQ(s.ActiveRaw, c.activeAfter);
    // The state on disk must equal the state in memory, with one latency cache entry per measured
    // pool link.
    auto saved = app::peekState(a.dir);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->Subs.size(), 1u);
    EXPECT_EQ(saved->Subs.front(), s);
    EXPECT_EQ(saved->LatCache.size(), c.pool.size());
  }
  a.alive = false;
}

}  // namespace
}  // namespace tolvo::engine
