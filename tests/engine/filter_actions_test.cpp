/*
 * Tests the filter actions over the FilterFixture: applyFilteredNodes for a newly added feed,
 * selectFilteredFastestOpts over the active subscription, and applyWorkingPoolPickLat and
 * applyWorkingPoolPick for choosing a link in a given pool. Each test checks the stored
 * subscription, the status line, latMs, the latency cache and the saved state. Further tests cover
 * a feed replaced mid-run, a second filter refused by a held FilterClaim, a failed filter that
 * keeps the old pool, and a live tun tunnel that is only retimed. Accepted-connection counts and
 * core runs show what was dialled.
 */
#include "engine/filter_actions.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine/filter_fixture.h"
#include "engine/latency.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

using filtertest::FilterFixture;
using Strings = std::vector<std::string>;

class FilterActions : public FilterFixture {
 protected:
  app::Sub& stored(const std::string& id) { return *subByIDLocked(a, id); }
  // True only once the state has been written to disk.
  bool saved() { return app::peekState(a.dir).ok(); }
  app::Sub savedSub(const std::string& id) {
    auto st = app::peekState(a.dir);
    EXPECT_TRUE(st.ok());
    for (const auto& s : st->Subs)
      if (s.ID == id) return s;
    // An id missing from the saved state gives a default Sub, which fails the comparisons.
    return {};
  }
};

TEST_F(FilterActions, AddedFeedKeepsWhatPassedAsItsPool) {
  Strings feed;
  // i % 5 < 2 makes feed[0], [1], [5] and [6] live, and the other six refusing.
  for (int i = 0; i < 10; ++i)
    feed.push_back(i % 5 < 2 ? ipLink(live(), "v" + std::to_string(i))
                             : ipLink(gone(), "x" + std::to_string(i)));
  // Added first, so "old" is the active subscription; it must not receive the new feed's pool.
  sub("old", {ipLink(20001)}, {}, ipLink(20001));
  sub("new", feed, {}, "");
  // A stale entry that the run must drop.
  a.latMs["stale"] = 5;
  // feed[5] passes, so the requested active link is kept.
  auto kept = applyFilteredNodes(a, "new", feed, feed[5]);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(std::set<std::string>(kept->begin(), kept->end()),
            (std::set<std::string>{feed[0], feed[1], feed[5], feed[6]}));
  EXPECT_EQ(stored("new").Filtered, *kept);
  EXPECT_EQ(stored("new").ActiveRaw, feed[5]);
  EXPECT_EQ(stored("old").Filtered, Strings{});
  // Four kept and six filtered out of ten.
  EXPECT_EQ(a.status, "Рабочих: 4 · отфильтровано 6");
  // latMs is this run's table; failures mark their faces dead in the cache.
  EXPECT_EQ(a.latMs.size(), 10u);
  EXPECT_FALSE(a.latMs.count("stale"));
  for (const auto& raw : feed) {
    const bool passed = std::count(kept->begin(), kept->end(), raw) > 0;
    EXPECT_EQ(a.latMs.at(raw) >= 0, passed) << raw;
    // Each failed link is marked dead in the cache; each passing one is not.
    EXPECT_EQ(isFaceDeadCachedLocked(a, raw), !passed) << raw;
  }
  EXPECT_EQ(savedSub("new"), stored("new"));
}

TEST_F(FilterActions, AFeedReplacedDuringTheRunKeepsItsOwnPool) {
  const Strings feed = {ipLink(live(), "a"), ipLink(gone(), "b")};
  const Strings newer = {ipLink(live(), "c"), ipLink(live(), "d")};
  // The subscription already holds the newer feed when the run over the older feed finishes.
  sub("s", newer, {newer[1]}, newer[1]);
  auto kept = applyFilteredNodes(a, "s", feed, "");
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  // The call still reports what passed in its own feed, but stores nothing over the newer pool.
  EXPECT_EQ(*kept, Strings{feed[0]});
  EXPECT_EQ(stored("s").Filtered, Strings{newer[1]});
  EXPECT_EQ(stored("s").ActiveRaw, newer[1]);
}

// A refresh that gives the active subscription another feed while its filter runs: the old feed's
// pool and pick must not land on the new one.
TEST_F(FilterActions, ARefreshDuringTheFilterKeepsTheNewFeedsPool) {
  a.clock = &base::systemClock();
  const Strings feed = {ipLink(live(), "a"), ipLink(gone(), "b")};
  const Strings newer = {ipLink(live(), "c"), ipLink(live(), "d")};
  sub("s", feed, {feed[1]}, feed[1]);
  // The filter's stop-first step waits for connectMu after the action has taken its snapshot: the
  // refresh lands there.
  a.alive = true;
  // Holding connectMu stalls the filter at its stop-first step, which setting alive makes it take.
  std::unique_lock hold(a.connectMu);
  auto filtered = std::async(std::launch::async, [&] { return selectFilteredFastestOpts(a, false); });
  // This status shows the action has taken its snapshot and is waiting.
  ASSERT_TRUE(testkit::waitFor([&] {
    std::lock_guard lock(a.mu);
    return a.status == "Фильтр рабочих ключей…";
  }));
  {
    std::lock_guard lock(a.mu);
    app::Sub& s = stored("s");
    // The refresh: a new feed, pool and active link, written under a.mu while the filter waits.
    s.Nodes = newer;
    s.Filtered = {newer[1]};
    s.ActiveRaw = newer[1];
  }
  // Releasing connectMu lets the filter finish against a subscription whose feed has changed.
  hold.unlock();
  auto st = filtered.get();
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The refresh's feed, pool and link all survive the filter.
  EXPECT_EQ(stored("s").Nodes, newer);
  EXPECT_EQ(stored("s").Filtered, Strings{newer[1]});
  EXPECT_EQ(stored("s").ActiveRaw, newer[1]);
  // The old feed's times are still facts about those links.
  EXPECT_GE(a.latMs.at(feed[0]), 0);
  EXPECT_EQ(a.latMs.at(feed[1]), -1);
}

TEST_F(FilterActions, ThePickKeepsTheCurrentLinkOrTakesTheFastest) {
  // Fixed ports: nothing is dialled here. C has the lowest port, so it is the stable pick.
  const std::string A = ipLink(20003, "a"), B = ipLink(20002, "b"), C = ipLink(20001, "c");
  // P bundles A as its reality face and has no time of its own.
  const std::string P = fixtures::phantom({{"reality", A}});
  const std::string renamedA = ipLink(20003, "a-renamed");
  const Strings pool = {P, A, B, C};
  // C's -1 marks it as failed; P has no entry at all.
  const LatencyResults times = {{A, 40}, {B, 10}, {C, -1}};
  // Worked cases: keeping A reports its 40 ms though B has 10. A renamed A matches by endpoint and
  // stores A. An unknown link falls to C, the stable pick, with no time to show. Without a current
  // link, B wins at 10 ms. Turning keepCurrent off also picks B and trims the label. No times give
  // the first link, P, under the default label.
  struct Case {
    const char* name;
    std::string current;
    std::optional<LatencyResults> results;
    bool keepCurrent;
    std::string label;
    std::string pick;
    std::string status;
  } cases[] = {
      {"the current link, though another is faster", A, times, true, "L", A, "L · 40 мс · рабочих 4"},
      {"the current link's endpoint", renamedA, times, true, "L", A, "L · 40 мс · рабочих 4"},
      {"a stranger: the stable pick",
       fixtures::vless(kUser, "elsewhere.example", 20009, "pbk=" + filtertest::kPbk, "z"), times, true, "L",
       C, "L · рабочих 4"},
      {"no current link: the fastest, never the unmeasured phantom", "", times, true, "L", B,
       "L · 10 мс · рабочих 4"},
      {"keep-current off", A, times, false, " L ", B, "L · 10 мс · рабочих 4"},
      {"no times: the first link", A, std::nullopt, false, "", P, "Быстрый ключ · рабочих 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.Subs.clear();
    a.state.ActiveID.clear();
    sub("s1", {P, A, B, C}, {}, "");
    applyWorkingPoolPickLat(a, pool, c.current, "s1", c.results, c.label, c.keepCurrent);
    EXPECT_EQ(stored("s1").ActiveRaw, c.pick);
    // Every case stores the whole pool unchanged, whatever was picked.
    EXPECT_EQ(stored("s1").Filtered, pool);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(savedSub("s1"), stored("s1"));
  }
}

TEST_F(FilterActions, ThePickGoesToTheGivenSubscriptionOnly) {
  const std::string A = ipLink(20001);
  // By id, s2 gets the link while s1 stays active. An empty id picks the first subscription. An
  // empty active id becomes the target's id. An unknown id stores nothing, but the status is still
  // set and the state saved.
  struct Case {
    const char* name;
    std::string id;
    std::string activeIDBefore;
    const char* gets;  // the subscription that gets the pool, or none
    std::string activeIDAfter;
  } cases[] = {
      {"by id", "s2", "s1", "s2", "s1"},
      {"no id: the first", "", "s2", "s1", "s2"},
      {"an empty active id becomes it", "s2", "", "s2", "s2"},
      {"an unknown id: nothing stored", "gone", "s1", nullptr, "s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.Subs.clear();
    sub("s1", {A}, {}, "");
    sub("s2", {A}, {}, "");
    a.state.ActiveID = c.activeIDBefore;
    applyWorkingPoolPickLat(a, {A}, "", c.id, std::nullopt, "L", true);
    for (const char* id : {"s1", "s2"})
      EXPECT_EQ(stored(id).ActiveRaw, c.gets && id == std::string(c.gets) ? A : "");
    EXPECT_EQ(a.state.ActiveID, c.activeIDAfter);
    EXPECT_EQ(a.status, "L · рабочих 1");
    EXPECT_TRUE(saved());
  }
  // An empty pool is refused.
  EXPECT_EQ(applyWorkingPoolPick(a, {}, "", "s1", "L").error().text(), "пустой пул ключей");
}

TEST_F(FilterActions, TheFilteredPickTakesTheRunsTimesAndInventsNone) {
  const std::string A = ipLink(live(), "a");
  const std::string P = fixtures::phantom({{"reality", A}});
  const std::string H = hy2Link(live());
  sub("s1", {A, P, H}, {}, "");
  // "elsewhere" is outside the feed, and A carries a failed time from before.
  a.latMs = {{"elsewhere", 7}, {A, -1}};
  // A cached time for the sidecar, which the run must not reuse.
  putLatCache(a, H, 3);
  ASSERT_TRUE(selectFilteredFastestOpts(a, false).ok());
  const app::Sub& s = stored("s1");
  // The pool is stored as P, H, A, not in feed order.
  EXPECT_EQ(s.Filtered, (Strings{P, H, A}));
  EXPECT_NE(s.ActiveRaw, P);
  // Unlike applyFilteredNodes, this run keeps latMs entries for links outside it.
  EXPECT_EQ(a.latMs.at("elsewhere"), 7);
  EXPECT_GE(a.latMs.at(A), 0);
  // H is measured afresh, at least 1 ms, rather than taking the cached 3.
  EXPECT_GE(a.latMs.at(H), 1);
  // The bundle matched a kept link and was never measured: it has no time.
  EXPECT_FALSE(a.latMs.count(P));
  // The sidecar was measured afresh; its probe times stay out of the cache.
  EXPECT_FALSE(getLatCache(a, H).has_value());
  const int64_t ms = a.latMs.at(s.ActiveRaw);
  // The status shows the time of whichever link became active.
  EXPECT_EQ(a.status, "Быстрый ключ · " + std::to_string(ms) + " мс · рабочих 3");
  EXPECT_EQ(savedSub("s1"), s);
}

TEST_F(FilterActions, ASecondFilterIsRefusedBeforeItChangesAnything) {
  const std::string A = ipLink(live()), H = hy2Link(live());
  sub("s1", {A, H}, {A}, A);
  putLatCache(a, H, 3);
  a.status = "Фильтр TCP 0/1…";
  // The held claim stands for a filter already running elsewhere.
  auto held = FilterClaim::take();
  ASSERT_TRUE(held);
  // Both keepTunnel values are refused the same way.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    auto st = selectFilteredFastestOpts(a, keep);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "фильтр уже выполняется");
  }
  auto added = applyFilteredNodes(a, "s1", {A, H}, A);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().text(), "фильтр уже выполняется");
  // Status, cache, pool, latMs and disk are all left as they were.
  EXPECT_EQ(a.status, "Фильтр TCP 0/1…");
  EXPECT_EQ(getLatCache(a, H), 3);
  EXPECT_EQ(stored("s1").Filtered, Strings{A});
  EXPECT_TRUE(a.latMs.empty());
  EXPECT_FALSE(saved());
  // No server was dialled and no core was started.
  EXPECT_EQ(servers[0]->accepted() + servers[1]->accepted(), 0);
  EXPECT_TRUE(core.runs().empty());
}

TEST_F(FilterActions, AFailedFilterKeepsTheOldPoolWithoutMeasuringIt) {
  const std::string h1 = hy2Link(live()), h2 = hy2Link(live());
  // With UDP not allowed and only hy2 links in the pool, nothing can be probed.
  a.state.AllowUdp = false;  // nothing of an allowed protocol: the filter fails
  // Worked: keeping the tunnel re-picks h2 and shows its known 30 ms, or no time when none is
  // known. Not keeping it reports no working keys, with zero checked.
  struct Case {
    const char* name;
    bool keepTunnel;
    std::optional<int64_t> known;
    std::string status;
  } cases[] = {
      {"kept, re-picked from the times at hand", true, 30,
       "Игровой Режим · фильтр сбой · держим пул · 30 мс · рабочих 2"},
      {"kept, no time known", true, std::nullopt, "Игровой Режим · фильтр сбой · держим пул · рабочих 2"},
      {"not kept", false, 30, "Нет рабочих ключей (0 проверено)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.Subs.clear();
    sub("s1", {h1, h2}, {h1, h2}, h2);
    a.latMs.clear();
    // Only h2, the active link, gets a known time.
    if (c.known) a.latMs[h2] = *c.known;
    auto st = selectFilteredFastestOpts(a, c.keepTunnel);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "ни один ключ не открыл web.probe.test (0 проверено)");
    // Pool and active link stay the same in every case; only the status differs.
    EXPECT_EQ(stored("s1").Filtered, (Strings{h1, h2}));
    EXPECT_EQ(stored("s1").ActiveRaw, h2);
    EXPECT_EQ(a.status, c.status);
  }
  // The failed filter dialled nothing and started no core.
  EXPECT_EQ(servers[0]->accepted() + servers[1]->accepted(), 0);
  EXPECT_TRUE(core.runs().empty());
}

TEST_F(FilterActions, ALiveTunTunnelIsRetimedNotFiltered) {
  const std::string dead = ipLink(live(), "dead");
  Strings pool = {dead};
  // One dead-marked link plus seven live ones; pool[3] is the connected link.
  for (int i = 0; i < 7; ++i) pool.push_back(ipLink(live(), "l" + std::to_string(i)));
  sub("s1", pool, pool, pool[3]);
  // The link is marked dead in both latMs and the cache, and the retime neither dials nor keeps
  // it.
  a.latMs[dead] = -1;
  putLatCache(a, dead, -1);
  // tun mode with a live connection to pool[3] takes the retime path.
  a.state.Mode = "tun";
  a.alive = true;
  a.connectedRaw = pool[3];
  // No filter runs, so one running elsewhere does not matter.
  auto held = FilterClaim::take();
  ASSERT_TRUE(held);
  ASSERT_TRUE(selectFilteredFastestOpts(a, true).ok());
  // The six links after the dead one are kept; the seventh live link, pool[7], is left out.
  const Strings retimed(pool.begin() + 1, pool.begin() + 7);
  EXPECT_EQ(stored("s1").Filtered, retimed);
  EXPECT_EQ(stored("s1").ActiveRaw, pool[3]);
  EXPECT_EQ(a.status,
            "Игровой Режим · пул без обрыва · " + std::to_string(a.latMs.at(pool[3])) + " мс · рабочих 6");
  // The dead link's server is never dialled, each of the six kept links is dialled once, and
  // pool[7]'s server not at all.
  EXPECT_EQ(servers[0]->accepted(), 0);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(servers[i]->accepted(), 1) << i;
  EXPECT_EQ(servers[7]->accepted(), 0);
  // Retiming starts no probe core.
  EXPECT_TRUE(core.runs().empty());
  a.alive = false;
}

}  // namespace
}  // namespace tolvo::engine
