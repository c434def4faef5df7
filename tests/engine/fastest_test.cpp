/*
 * Tests ensureFastestWorking and pickFastestAmongOpts on the FilterFixture: pools of loopback
 * links whose servers accept or refuse, and a web probe page on LoopbackInternet that answers 204
 * or 500. Each case counts the xray-probe cores started, then checks the active link, how far the
 * pool was pruned, the status line, PreferFastest, the recorded times and the saved state.
 */
#include "engine/fastest.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "engine/filter_actions.h"
#include "engine/filter_fixture.h"
#include "engine/latency.h"
#include "kit/wait.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

using filtertest::FilterFixture;
using Strings = std::vector<std::string>;

class Fastest : public FilterFixture {
 protected:
  // Starts false, so each check can see that the call set it.
  Fastest() { a.state.PreferFastest = false; }
  static bool timedStatus(const std::string& status) {
    // A status with a time names the milliseconds and the probed web host.
    return std::regex_match(status, std::regex("Быстрый · [0-9]+ мс · web\\.probe\\.test"));
  }
};

TEST_F(Fastest, TheChoiceInsideThePool) {
  enum class Server { Live, Gone };
  // Worked cases: a 204 page confirms the first probe. A 500 page fails both probed links and
  // leaves one of three. Refusing servers are all dead, so the first link is chosen and the pool
  // empties. A network-change pick probes six of seven and prunes nothing.
  struct Case {
    const char* name;
    std::vector<Server> pool;
    const char* webPath;
    bool ensure;  // ensureFastestWorking, else the network-change pick (no dead marks)
    size_t probes;
    bool confirmed;
    int chosen;        // index in the pool; -1: the first link probed
    bool timed;        // the status names a time
    size_t poolAfter;  // links left in the pool
  } cases[] = {
      {"the first-ranked link passes: no other is probed",
       {Server::Live, Server::Live, Server::Live},
       "/204",
       true,
       1,
       true,
       -1,
       true,
       3},
      {"both probed links fail: marked dead, the lowest TCP time chosen",
       {Server::Live, Server::Live, Server::Live},
       "/500",
       true,
       2,
       false,
       -1,
       true,
       1},
      {"every link dead: all are candidates, in list order",
       {Server::Gone, Server::Gone, Server::Gone},
       "/204",
       true,
       2,
       false,
       0,
       false,
       0},
      {"after a network change: up to six probed, none pruned",
       {Server::Live, Server::Live, Server::Live, Server::Live, Server::Live, Server::Live, Server::Live},
       "/500",
       false,
       6,
       false,
       -1,
       true,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the run log, so probedPorts counts only this case's cores.
    forgetRuns();
    a.state.Subs.clear();
    a.state.LatCache.clear();
    a.latMs.clear();
    a.state.PreferFastest = false;
    a.probeTargets.webProbeURL =
        testkit::LoopbackInternet::url(testkit::LoopbackInternet::kWebHost, c.webPath);
    Strings pool;
    for (size_t i = 0; i < c.pool.size(); ++i)
      pool.push_back(ipLink(c.pool[i] == Server::Live ? live() : gone(), "n" + std::to_string(i)));
    // The feed and the pool are the same links, with the last one active beforehand.
    sub("s1", pool, pool, pool.back());

    const base::Status st = c.ensure ? ensureFastestWorking(a) : pickFastestAmongOpts(a, pool, false);
    // The network-change pick returns ok even when nothing opened the page.
    EXPECT_EQ(st.ok(), c.confirmed || !c.ensure) << (st.ok() ? "" : st.error().text());
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "ни один ключ не открыл web.probe.test");
    }
    const std::vector<int> probed = probedPorts("xray-probe");
    ASSERT_EQ(probed.size(), c.probes);
    const std::string chosen = c.chosen >= 0 ? pool[c.chosen] : pool[0];
    const app::Sub& s = a.state.Subs.front();
    if (c.chosen >= 0) {
      EXPECT_EQ(s.ActiveRaw, chosen);
    } else {
      // With no fixed index, the link at the first probed port must be the active one.
      EXPECT_EQ(links::parseEndpoint(s.ActiveRaw)->Port, probed.front());
    }
    EXPECT_EQ(s.Filtered.size(), c.poolAfter);
    EXPECT_EQ(timedStatus(a.status), c.timed) << a.status;
    if (!c.timed) {
      EXPECT_EQ(a.status, "Быстрый ключ");
    }
    // Every path leaves PreferFastest set.
    EXPECT_EQ(a.state.PreferFastest, true);
    // Every probe's result is in latMs and the cache.
    for (int port : probed) {
      auto it = std::find_if(pool.begin(), pool.end(),
                             [&](const std::string& raw) { return links::parseEndpoint(raw)->Port == port; });
      ASSERT_NE(it, pool.end());
      // A probed link has a non-negative time in latMs and in the cache only when the page opened.
      // A missing cache entry reads as -2, so it counts as a failure.
      EXPECT_EQ(a.latMs.at(*it) >= 0, c.confirmed);
      EXPECT_EQ(getLatCache(a, *it).value_or(-2) >= 0, c.confirmed);
    }
    // The subscription in memory matches the one saved to disk.
    EXPECT_EQ(app::peekState(a.dir)->Subs.front(), s);
  }
}

TEST_F(Fastest, WithoutAPoolTheFullFilterChooses) {
  const std::string A = ipLink(live());
  sub("s1", {A}, {}, "");
  // With an empty pool the whole feed is filtered, and the single live link becomes both the pool
  // and the active link.
  ASSERT_TRUE(ensureFastestWorking(a).ok());
  EXPECT_EQ(a.state.Subs.front().Filtered, Strings{A});
  EXPECT_EQ(a.state.Subs.front().ActiveRaw, A);
  EXPECT_EQ(a.status, "Быстрый ключ · " + std::to_string(a.latMs.at(A)) + " мс · рабочих 1");

  // Nothing opened the page: the best guess is stored, and reported as no choice.
  a.state.Subs.front().Filtered.clear();
  a.probeTargets.webProbeURL = testkit::LoopbackInternet::url(testkit::LoopbackInternet::kWebHost, "/500");
  auto st = ensureFastestWorking(a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "ни один ключ не открыл web.probe.test");
  // A stays stored as the pool even though the call reports failure.
  EXPECT_EQ(a.state.Subs.front().Filtered, Strings{A});

  a.state.Subs.clear();
  // No subscriptions and an empty pool give distinct errors.
  EXPECT_EQ(ensureFastestWorking(a).error().text(), "Нет ключей — сначала добавьте подписку");
  EXPECT_EQ(pickFastestAmongOpts(a, {}, true).error().text(), "Нет ключей");
}

TEST_F(Fastest, TheChoiceGoesToTheSubscriptionActiveWhenItBegan) {
  core.set("listen_delay_ms", "300");  // room to switch subscriptions while the probe runs
  const std::string A = ipLink(live()), B = ipLink(live());
  sub("s1", {A, B}, {A, B}, "");
  sub("s2", {A, B}, {A, B}, "");
  std::thread pick([&] { EXPECT_TRUE(ensureFastestWorking(a).ok()); });
  // Waits until a probe core has started, then makes s2 active under a.mu while the pick is still
  // running.
  ASSERT_TRUE(testkit::waitFor([&] { return !core.runs().empty(); }));
  {
    std::lock_guard lock(a.mu);
    a.state.ActiveID = "s2";
  }
  pick.join();
  std::lock_guard lock(a.mu);
  // The result lands on s1, which was active when the pick began; s2 stays without an active link.
  EXPECT_EQ(subByIDLocked(a, "s1")->ActiveRaw.empty(), false);
  EXPECT_EQ(subByIDLocked(a, "s2")->ActiveRaw, "");
}

}  // namespace
}  // namespace tolvo::engine
