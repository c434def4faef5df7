/*
 * Tests the latency helpers end to end. The face key reduces a link to host, port, transport and
 * security without the user. The cache stores one entry per face with a millisecond stamp, and a
 * value of -1 marks a dead face. Entries count only within ten minutes. Cached values feed both
 * the best-link choice and the hydration of latMs for the active subscription. measureLatencies
 * dials links with at most eight at once, stops starting new ones at a deadline, and writes each
 * dialled face's result to the cache.
 */
#include "engine/latency.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/engine_fixture.h"
#include "kit/test_server.h"

namespace tolvo::engine {
namespace {

using testkit::AcceptingListener;
using testkit::HangingListener;

// Two users on one server show that the key and the cache ignore the user part.
const std::string kUserA = "11111111-2222-3333-4444-555555555555";
const std::string kUserB = "99999999-8888-7777-6666-555555555555";

using LatencyFaceKey = EngineTest;

// Hosts are lowercased and type and security are lowercased too. Empty type and security fall back
// to tcp and reality, hy2 and awg links use their own kind for both fields, and an unparseable
// link yields an empty key.
TEST_F(LatencyFaceKey, IsTheServerFaceWithoutTheUser) {
  struct Case {
    std::string raw, key;
  } cases[] = {
      {"vless://" + kUserA + "@Srv.Example:443?pbk=k#a", "srv.example|443|tcp|reality"},
      {"vless://" + kUserA + "@srv.example:8443?type=XHTTP&security=TLS&sni=x#a",
       "srv.example|8443|xhttp|tls"},
      {"vless://" + kUserB + "@srv.example:443?type=&security=#b", "srv.example|443|tcp|reality"},
      {"hy2://u:pw@Hy.Example:443?sni=s#h", "hy.example|443|hy2|hy2"},
      {awg("Wg.Example:51820"), "wg.example|51820|awg|awg"},
      {"not a link", ""},
      {"vless://broken", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(latencyFaceKeyRaw(c.raw), c.key);
  }
}

class LatencyCache : public EngineTest {};

// putLatCache stamps the entry with clock.unixMs(). A link with an empty key stores nothing, so
// the cache stays at one entry.
TEST_F(LatencyCache, UsersOfOneFaceShareTheirEntry) {
  const std::string a1 = vless(443, kUserA), b1 = vless(443, kUserB);
  putLatCache(a, a1, 42);
  EXPECT_EQ(getLatCache(a, b1), 42);
  EXPECT_EQ(a.state.LatCache.size(), 1u);
  EXPECT_EQ(a.state.LatCache.begin()->second.at, clock.unixMs());
  EXPECT_FALSE(getLatCache(a, vless(444, kUserA)).has_value());
  putLatCache(a, "garbage", 5);
  EXPECT_EQ(a.state.LatCache.size(), 1u);
}

// An entry counts when its age is at most 600000 ms. A stamp up to ten minutes in the future also
// counts, but one an hour ahead does not.
TEST_F(LatencyCache, AnEntryIsFreshForTenMinutesAndNeverWithoutAStamp) {
  const std::string raw = vless(443);
  const std::string key = latencyFaceKeyRaw(raw);
  struct Case {
    int64_t age;
    bool fresh;
  } cases[] = {{0, true},
               {600'000, true},
               {600'001, false},
               {-5, true},
               {-600'000, true},
               // written before the clock was set back an hour
               {-3'600'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The value is -1 so that a fresh entry is also a dead one, and both checks must agree with
    // the expected freshness.
    a.state.LatCache[key] = {-1, clock.unixMs() - c.age};
    std::lock_guard lock(a.mu);
    EXPECT_EQ(getLatCacheLocked(a, raw).has_value(), c.fresh);
    EXPECT_EQ(isFaceDeadCachedLocked(a, raw), c.fresh);
  }
  a.state.LatCache[key] = {7, 0};
  // With now at 100, a zero stamp would fall inside the window by age alone, yet it must still
  // read as never stamped.
  base::ManualClock early(100);
  a.clock = &early;  // "now" within ten minutes of the epoch: a zero stamp still counts as never
  EXPECT_FALSE(getLatCache(a, raw).has_value());
}

// A value of 0 is a live measurement, not a dead mark. Only -1 marks a face dead, and only until
// the entry ages past ten minutes.
TEST_F(LatencyCache, OnlyAFreshNegativeEntryMarksAFaceDead) {
  const std::string raw = vless(443);
  std::lock_guard lock(a.mu);
  EXPECT_FALSE(isFaceDeadCachedLocked(a, raw));
  putLatCacheLocked(a, raw, 0);
  EXPECT_FALSE(isFaceDeadCachedLocked(a, raw));
  putLatCacheLocked(a, raw, -1);
  EXPECT_TRUE(isFaceDeadCachedLocked(a, raw));
  clock.advance(600'001);
  EXPECT_FALSE(isFaceDeadCachedLocked(a, raw));
}

// An empty list clears nothing. Given all three links, only the hy2 and awg faces go, the VLESS
// face stays, and the unparseable link is ignored.
TEST_F(LatencyCache, ClearingSidecarsLeavesOtherFaces) {
  const std::string v = vless(443), h = hy2(443), w = awg("127.0.0.1:51820");
  for (const auto& raw : {v, h, w}) putLatCache(a, raw, 10);
  ASSERT_EQ(a.state.LatCache.size(), 3u);
  std::lock_guard lock(a.mu);
  clearSidecarLatCacheLocked(a, {});
  EXPECT_EQ(a.state.LatCache.size(), 3u);
  clearSidecarLatCacheLocked(a, {v, h, w, "garbage"});
  ASSERT_EQ(a.state.LatCache.size(), 1u);
  EXPECT_EQ(a.state.LatCache.begin()->first, latencyFaceKeyRaw(v));
}

// Fresh hits must cover at least half the links: five links with two hits give nothing and three
// hits suffice, while four links need two. -1 hits count toward that quorum but are never chosen,
// and equal values keep the earlier link.
TEST_F(LatencyCache, BestNeedsHalfTheLinksCached) {
  auto links = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(vless(1000 + i));
    return out;
  };
  struct Case {
    const char* name;
    int links;
    std::vector<std::pair<int, int64_t>> cached;  // link index, value
    int wantIndex;                                // -1: not found
  } cases[] = {
      {"empty", 0, {}, -1},
      {"5 links, 2 hits", 5, {{0, 5}, {1, 3}}, -1},
      {"5 links, 3 hits", 5, {{0, 50}, {2, 30}, {4, 40}}, 2},
      {"4 links need 2", 4, {{1, 9}, {3, 8}}, 3},
      {"ties keep the first", 3, {{0, 20}, {1, 20}}, 0},
      {"negative hits count but are never picked", 3, {{0, -1}, {1, 70}}, 1},
      {"all hits negative", 3, {{0, -1}, {1, -1}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.LatCache.clear();
    auto l = links(c.links);
    for (auto [i, ms] : c.cached) putLatCache(a, l[i], ms);
    auto best = bestFromLatCache(a, l);
    if (c.wantIndex < 0) {
      EXPECT_FALSE(best.has_value());
      continue;
    }
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->raw, l[c.wantIndex]);
    for (auto [i, ms] : c.cached)
      if (i == c.wantIndex) {
        EXPECT_EQ(best->ms, ms);
      }
  }
}

// After the advance the first two entries are stale, and one fresh hit out of three links is below
// half.
TEST_F(LatencyCache, StaleEntriesAreNoHits) {
  std::vector<std::string> l = {vless(1), vless(2), vless(3)};
  putLatCache(a, l[0], 10);
  putLatCache(a, l[1], 20);
  clock.advance(600'001);
  putLatCache(a, l[2], 30);
  EXPECT_FALSE(bestFromLatCache(a, l).has_value());
}

// The active subscription's Filtered list is used, so the unfiltered link is skipped despite its
// fresh entry. The stale entry is left out and the dead -1 entry is copied. An unknown ActiveID
// falls back to the first subscription, and no subscriptions leaves latMs empty.
TEST_F(LatencyCache, HydrationFillsTheActiveSubscriptionsWorkingLinks) {
  const std::string fresh = vless(1), dead = vless(2), stale = vless(3), unfiltered = vless(4),
                    other = vless(5);
  app::Sub first{.ID = "first", .Nodes = {other}};
  app::Sub active{.ID = "act", .Nodes = {fresh, dead, stale, unfiltered}, .Filtered = {fresh, dead, stale}};
  a.state.Subs = {first, active};
  putLatCache(a, stale, 1);
  clock.advance(600'001);
  for (const auto& [raw, ms] :
       std::vector<std::pair<std::string, int64_t>>{{fresh, 12}, {dead, -1}, {unfiltered, 3}, {other, 4}})
    putLatCache(a, raw, ms);

  struct Case {
    std::string activeId;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"act", {{fresh, 12}, {dead, -1}}},
      {"gone", {{other, 4}}},  // a stale id falls back to the first subscription
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activeId);
    a.state.ActiveID = c.activeId;
    a.latMs.clear();
    hydrateLatMsFromCache(a);
    EXPECT_EQ(a.latMs, c.want);
  }
  a.state.Subs.clear();
  a.latMs.clear();
  hydrateLatMsFromCache(a);
  EXPECT_TRUE(a.latMs.empty());
}

class Measure : public EngineTest {};

// The repeated link yields one result, so five inputs give four entries. The unparseable link gets
// -1 but no cache entry, and the two users share one face. The cache therefore holds just the live
// face and the refused face, and latMs is left untouched.
TEST_F(Measure, EachLinkGetsItsValueAndEveryFaceIsCached) {
  AcceptingListener up;
  const int refused = testkit::unusedLoopbackPort();
  const std::string alive = vless(up.port()), alive2 = vless(up.port(), kUserB), down = vless(refused);
  clock.advance(1234);
  auto got = measureLatencies(a, {alive, down, "garbage", alive, alive2});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GE(got[alive], 0);
  EXPECT_GE(got[alive2], 0);
  EXPECT_EQ(got[down], -1);
  EXPECT_EQ(got["garbage"], -1);
  EXPECT_TRUE(a.latMs.empty());

  ASSERT_EQ(a.state.LatCache.size(), 2u);
  const auto& deadEntry = a.state.LatCache.at(latencyFaceKeyRaw(down));
  EXPECT_EQ(deadEntry.ms, -1);
  EXPECT_EQ(deadEntry.at, clock.unixMs());
  std::lock_guard lock(a.mu);
  EXPECT_TRUE(isFaceDeadCachedLocked(a, down));
  EXPECT_FALSE(isFaceDeadCachedLocked(a, alive));
}

TEST_F(Measure, AnEmptyListWritesNothing) {
  EXPECT_TRUE(measureLatencies(a, {}).empty());
  EXPECT_TRUE(a.state.LatCache.empty());
}

// Each hy2 link is timed by one core run whose fourth argument is an xray-smoke config path, so
// two links give exactly two runs.
TEST_F(Measure, SidecarsAreTimedThroughTheSmokeTest) {
  AcceptingListener server;
  const std::string live = hy2(server.port(), "live"), gone = hy2(testkit::unusedLoopbackPort(), "gone");
  auto got = measureLatencies(a, {live, gone});
  EXPECT_GE(got[live], 1);
  EXPECT_EQ(got[gone], -1);
  auto runs = core.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs)
    EXPECT_NE(r["argv"][3].get<std::string>().find("/xray-smoke-"), std::string::npos);
  EXPECT_EQ(a.state.LatCache.at(latencyFaceKeyRaw(gone)).ms, -1);
}

// The deadline is in boot time. A deadline equal to now starts no link at all, while one a
// millisecond later lets both start.
TEST_F(Measure, NoLinkIsStartedPastTheDeadline) {
  AcceptingListener up;
  const std::string alive = vless(up.port()), down = vless(testkit::unusedLoopbackPort());
  struct Case {
    const char* name;
    int64_t deadlineIn;
    size_t measured;
  } cases[] = {{"not reached", 1, 2}, {"passed", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.state.LatCache.clear();
    auto got = measureLatencies(a, {alive, down}, clock.bootNow() + c.deadlineIn);
    EXPECT_EQ(got.size(), c.measured);
    // A link never dialled is neither timed nor marked dead.
    EXPECT_EQ(a.state.LatCache.size(), c.measured);
  }
}

// Sixteen links that all hang fill the eight workers twice: the whole takes at least two budgets.
TEST_F(Measure, AtMostEightRunAtOnce) {
  // With a 300 ms budget, two full rounds of eight put the lower bound at 600 ms. The distinct n
  // parameter keeps the sixteen links from collapsing into one result.
  HangingListener hang;
  a.timings.tcpPingBudgetMs = 300;
  std::vector<std::string> l;
  for (int i = 0; i < 16; ++i) l.push_back(vless(hang.port(), kUserA, "&n=" + std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  auto got = measureLatencies(a, l);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), 16u);
  for (const auto& [raw, ms] : got) EXPECT_EQ(ms, -1) << raw;
  EXPECT_GE(took, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace tolvo::engine
