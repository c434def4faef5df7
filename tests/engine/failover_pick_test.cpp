/*
 * Tests pickFastestOrNext, which returns the link to fail over to from a pool, given the current
 * link, a Sticky record on a manual clock, and FailoverHooks for timing, smoke tests and switch
 * notices. Timings answers each timing from a per-host table and counts the calls, so each row can
 * set which hosts answer and how fast. The tests cover the hold-off after a switch, how measured
 * links are ranked, smoke tests of the best three, the cap on candidates, and a slow timing left
 * behind at the deadline. The last two tests make real connects on loopback, through tcpMsHostPort
 * and through empty hooks.
 */
#include "engine/failover_pick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "link_fixtures.h"
#include "links/face_kind.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;
using V = std::vector<std::string>;

// Three servers; the current link is a.example's tolvo_o face.
const std::string cur = vless("u1", "a.example", 443, "type=tcp&security=tls", "A tolvo-o");
const std::string a_o2 = vless("u1", "a.example", 8443, "type=tcp&security=tls", "A tolvo-o2");
const std::string b_o = vless("u2", "b.example", 443, "type=tcp&security=tls", "B tolvo-o");
const std::string b_q = vless("u2", "b.example", 2053, "type=tcp&security=tls", "B tolvo-q");
const std::string c_o = vless("u3", "c.example", 443, "type=tcp&security=tls", "C tolvo-o");
// d_r and e_r carry no query parameters, unlike the TLS faces above. In the ranking rows d_r at 5
// ms loses to a_o2 at 70 ms, so kind is weighed before raw time.
const std::string d_r = vless("u4", "d.example", 443, "", "D");
const std::string e_r = vless("u5", "e.example", 443, "", "E");

// A timer answering from a table by host; a missing host fails.
struct Timings {
  std::map<std::string, int64_t> ms;
  // Atomic because timings may run on other threads, as the straggler test below relies on.
  std::atomic<int> calls{0};
  FailoverHooks hooks() {
    FailoverHooks h;
    // The lambda captures this, so a Timings must outlive the hooks it hands out. The two trailing
    // arguments are ignored.
    h.timer = [this](const std::string& host, int64_t, int64_t) {
      ++calls;
      auto it = ms.find(host);
      return it == ms.end() ? int64_t{-1} : it->second;
    };
    return h;
  }
};

TEST(FailoverPick, HoldsWhileSwitchingIsNotAllowed) {
  base::ManualClock clock;
  Sticky s(clock);
  Timings t{{{"b.example", 10}}};
  auto hooks = t.hooks();
  noteSwitch(s, cur);
  // Right after noteSwitch, the pick holds on to the current link.
  EXPECT_EQ(pickFastestOrNext(s, {cur, b_o}, cur, hooks).raw, cur);
  clock.advance(44'999);
  // One millisecond before 45 s the hold still applies. The current link is matched despite the
  // leading space and comes back trimmed and unmeasured, with no timing made.
  auto held = pickFastestOrNext(s, {cur, b_o}, " " + cur, hooks);
  EXPECT_EQ(held.raw, cur);
  EXPECT_EQ(held.ms, -1);
  EXPECT_EQ(t.calls, 0);
  clock.advance(1);
  // At exactly 45,000 ms the hold ends, and b.example, the only host that answers (10 ms), is
  // picked.
  EXPECT_EQ(pickFastestOrNext(s, {cur, b_o}, cur, hooks).raw, b_o);
}

TEST(FailoverPick, RankingAndSwitchNotice) {
  struct Row {
    const char* what;
    V pool;
    std::map<std::string, int64_t> ms;
    std::string sticky;  // remembered 30 s before the pick
    std::string want;
    int64_t wantMs;
  };
  // Worked rows: b at 300 and c at 120 give c; a sticky b at 105 beats c at 100; with no answers,
  // the first plain link d_r comes back unmeasured, ahead of the hy2 sidecar.
  const Row rows[] = {
      {"faster wins outside the latency cap",
       {cur, b_o, c_o},
       {{"b.example", 300}, {"c.example", 120}},
       "",
       c_o,
       120},
      {"capped scores tie: milliseconds plus 10000 per kind",
       {cur, a_o2, d_r},
       {{"a.example", 70}, {"d.example", 5}},
       "",
       a_o2,
       70},
      {"the sticky bonus outweighs a small gap",
       {cur, b_o, c_o},
       {{"b.example", 105}, {"c.example", 100}},
       b_o,
       b_o,
       105},
      {"failed timings are dropped", {cur, b_o, c_o}, {{"c.example", 400}}, "", c_o, 400},
      {"nothing answers: the plain failover order, unmeasured",
       {cur, d_r, e_r, hy2("h.example", 443)},
       {},
       "",
       d_r,
       -1},
      {"a pool of one: the same link", {cur}, {{"a.example", 5}}, "", cur, -1},
      {"sidecars are never timed but answer when left alone",
       {cur, hy2("h.example", 443)},
       {},
       "",
       hy2("h.example", 443),
       -1},
  };
  for (const auto& r : rows) {
    base::ManualClock clock;
    Sticky s(clock);
    // The sticky link is remembered at time zero and the clock then moves 30 s, so the sticky row
    // shows the bonus still in force at that age.
    if (!r.sticky.empty()) rememberSticky(s, r.sticky);
    clock.advance(30'000);
    Timings t{r.ms};
    auto hooks = t.hooks();
    std::vector<std::pair<std::string, std::string>> switches;
    // Records each notice as the failed host and the new link's kind name.
    hooks.onSwitch = [&](const std::string& host, const std::string& kind) {
      switches.emplace_back(host, kind);
    };
    auto got = pickFastestOrNext(s, r.pool, cur, hooks);
    EXPECT_EQ(got.raw, r.want) << r.what;
    EXPECT_EQ(got.ms, r.wantMs) << r.what;
    // A measured pick is a switch: it starts the hold-off and tells the failed host and the new kind.
    if (r.wantMs >= 0) {
      ASSERT_EQ(switches.size(), 1u) << r.what;
      // The failed host reported is the current link's host, a.example.
      EXPECT_EQ(switches[0].first, "a.example");
      EXPECT_EQ(switches[0].second, links::faceKindName(links::faceKindOfRaw(r.want)));
      // A measured pick starts the hold-off, so the new link may not be left at once.
      EXPECT_FALSE(maySwitchAway(s, r.want));
    } else {
      EXPECT_TRUE(switches.empty()) << r.what;
      // An unmeasured pick starts no hold-off, so switching away is still allowed.
      EXPECT_TRUE(maySwitchAway(s, "vless://other@x:1#x")) << r.what;
    }
  }
}

TEST(FailoverPick, SmokeTestsOfTheBestThree) {
  const V pool = {cur, b_o, c_o, d_r, e_r};
  // The timings rank b (100), c (200), d (300), e (400); the rows below smoke-test the best three
  // in that order.
  const std::map<std::string, int64_t> ms = {
      {"b.example", 100}, {"c.example", 200}, {"d.example", 300}, {"e.example", 400}};
  struct Row {
    const char* what;
    V pool;
    std::map<std::string, int64_t> smoke;  // by host; missing fails
    std::string want;
    int64_t wantMs;
    V failed;
  };
  // The first smoke test to pass wins and reports its own time (900, then 800), not the timing.
  // When all three fail, the fourth comes back untested with its timing (400). With only two
  // ranked, both failures are reported and the best, b at 100, is returned anyway.
  const Row rows[] = {
      {"the first passes", pool, {{"b.example", 900}}, b_o, 900, {}},
      {"the second passes", pool, {{"c.example", 800}}, c_o, 800, {b_o}},
      {"all three fail: the fourth untested", pool, {}, e_r, 400, {b_o, c_o, d_r}},
      {"three or fewer ranked: the best although it failed", {cur, b_o, c_o}, {}, b_o, 100, {b_o, c_o}},
  };
  for (const auto& r : rows) {
    base::ManualClock clock;
    Sticky s(clock);
    Timings t{ms};
    auto hooks = t.hooks();
    V failed;
    // Smoke results are looked up by the parsed node's host; a missing host fails with -1.
    hooks.smoke = [&](const links::Node& n) {
      auto it = r.smoke.find(n.Host);
      return it == r.smoke.end() ? int64_t{-1} : it->second;
    };
    // Failures are collected in call order, which the rows compare exactly.
    hooks.onSmokeFail = [&](const std::string& raw) { failed.push_back(raw); };
    auto got = pickFastestOrNext(s, r.pool, cur, hooks);
    EXPECT_EQ(got.raw, r.want) << r.what;
    EXPECT_EQ(got.ms, r.wantMs) << r.what;
    EXPECT_EQ(failed, r.failed) << r.what;
  }
}

TEST(FailoverPick, AtMostEightCandidatesOneDialEach) {
  V pool = {cur};
  // Twelve distinct hosts, h0 to h11, besides the current link, and none of them answers.
  for (int i = 0; i < 12; ++i) pool.push_back(vless("u", "h" + std::to_string(i) + ".example", 443, "", "n"));
  pool.push_back(vless("other-user", "h0.example", 443, "", "n"));  // h0's dial again
  base::ManualClock clock;
  Sticky s(clock);
  Timings t;
  auto got = pickFastestOrNext(s, pool, cur, t.hooks());
  // Thirteen candidates, yet only eight timings are made. With every timing failed, the result is
  // unmeasured.
  EXPECT_EQ(t.calls, 8);
  EXPECT_EQ(got.ms, -1);
}

TEST(FailoverPick, AStragglerIsNotWaitedForPastTheDeadline) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool stillTiming = false;
  };
  // Shared, so a blocked timer thread still holds a valid Gate if it outlives this test.
  auto gate = std::make_shared<Gate>();
  FailoverHooks hooks;
  // Room for the quick timings' threads to start and answer on a loaded machine; the slow one
  // outlasts any deadline.
  hooks.timingMs = 2000;
  hooks.timer = [gate](const std::string& host, int64_t, int64_t) -> int64_t {
    // Every host but b.example answers at once with 50 ms.
    if (host != "b.example") return 50;
    std::unique_lock lock(gate->mu);
    gate->stillTiming = true;
    // b.example blocks until the test opens the gate, or 60 s at most.
    gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    gate->stillTiming = false;
    return 1;
  };
  base::ManualClock clock;
  Sticky s(clock);
  auto got = pickFastestOrNext(s, {cur, b_o, c_o}, cur, hooks);
  // c.example's 50 ms wins, since b.example's answer has not arrived by the deadline.
  EXPECT_EQ(got.raw, c_o);
  EXPECT_EQ(got.ms, 50);
  {
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(gate->stillTiming);  // the pick came back while the slow timing still ran
    // Opening the gate after the checks lets the straggler return, so its thread can end.
    gate->open = true;
  }
  gate->cv.notify_all();
}

TEST(TcpMsHostPort, RealConnectsOnLoopback) {
  Listener l;
  ASSERT_TRUE(l.ok());
  // A successful connect reports at least 1 ms, even on loopback, and the host is trimmed before
  // use.
  EXPECT_GE(tcpMsHostPort("127.0.0.1", l.port()), 1);
  EXPECT_GE(tcpMsHostPort(" localhost ", l.port()), 1);
  // A refused connect, a blank host, and ports 0 and 65536 each give -1.
  EXPECT_EQ(tcpMsHostPort("127.0.0.1", closedPort()), -1);
  EXPECT_EQ(tcpMsHostPort("  ", l.port()), -1);
  EXPECT_EQ(tcpMsHostPort("127.0.0.1", 0), -1);
  EXPECT_EQ(tcpMsHostPort("127.0.0.1", 65536), -1);
}

TEST(FailoverPick, RealTimingsPickTheServerThatAnswers) {
  // Binds a second loopback address, so the two servers have distinct hosts.
  Listener up("127.0.0.2");
  ASSERT_TRUE(up.ok());
  const std::string live = vless("u2", "127.0.0.2", up.port(), "", "live");
  const std::string closed =
      vless("u3", "127.0.0.3", closedPort(), "type=tcp&security=tls", "closed tolvo-o");
  base::ManualClock clock;
  Sticky s(clock);
  // Empty hooks make real connects. The closed TLS face fails, and the live link is picked with a
  // real time of at least 1 ms.
  auto got = pickFastestOrNext(s, {cur, closed, live}, cur, {});
  EXPECT_EQ(got.raw, live);
  EXPECT_GE(got.ms, 1);
}

}  // namespace
}  // namespace tolvo::engine
