#include "engine/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/filter_fixture.h"
#include "engine/latency.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

using filtertest::FilterFixture;
using filtertest::StatusTrail;
using Strings = std::vector<std::string>;

std::set<std::string> asSet(const Strings& v) {
  return {v.begin(), v.end()};
}

class Filter : public FilterFixture {
 protected:
  // Seven live servers and a dead one third.
  Strings liveFeedWithDead() {
    Strings feed;
    for (int i = 0; i < 7; ++i) feed.push_back(ipLink(live(), "v" + std::to_string(i)));
    dead = ipLink(gone(), "dead");
    feed.insert(feed.begin() + 2, dead);
    return feed;
  }
  // Nothing was web-probed: the best guess is six links that answered the measurement, and the
  // dead one is out and marked.
  void expectTheTimedOnesKept(const FilterRun& run) {
    EXPECT_TRUE(probeRuns("xray-probe").empty());
    EXPECT_TRUE(run.fallback);
    ASSERT_EQ(run.kept.size(), 6u);
    for (const auto& k : run.kept) {
      EXPECT_NE(k, dead);
      EXPECT_GE(run.results.at(k), 0);
    }
    EXPECT_EQ(run.results.at(dead), -1);
    EXPECT_EQ(a.latMs.at(dead), -1);
    EXPECT_TRUE(isFaceDeadCachedLocked(a, dead));
    EXPECT_EQ(a.status, "Фильтр: web.probe.test недоступен — оставил 6 ключ(ей) из подписки");
  }

  std::string dead;
};

TEST_F(Filter, EachProtocolIsProbedOnlyWhenAllowed) {
  const std::string h = hy2Link(live()), v = ipLink(live());
  struct Case {
    const char* name;
    bool udp, tcp;
    Strings kept;
    size_t smokes, webProbes;
  } cases[] = {
      {"both", true, true, {h, v}, 1, 2},
      {"UDP off: no smoke test, no sidecar", false, true, {v}, 0, 1},
      {"TCP off: no measurement, no VLESS link", true, false, {h}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRuns();
    a.state.AllowUdp = c.udp;
    a.state.AllowTcp = c.tcp;
    const int acceptedBefore = servers[1]->accepted();
    auto run = filterNodesViaYoutube(a, {h, v}, false);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->kept, c.kept);
    EXPECT_FALSE(run->fallback);
    EXPECT_EQ(probeRuns("xray-smoke").size(), c.smokes);
    EXPECT_EQ(probeRuns("xray-probe").size(), c.webProbes);
    if (!c.tcp) {
      EXPECT_EQ(servers[1]->accepted(), acceptedBefore);
    }
  }
}

TEST_F(Filter, FiveSidecarsAreTestedAndTheThreeFastestThatOpenThePageKept) {
  Strings feed;
  for (int i = 0; i < 7; ++i) feed.push_back(hy2Link(live()));
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(probeRuns("xray-smoke").size(), 5u);
  EXPECT_EQ(probeRuns("xray-probe").size(), 5u);
  const std::set<std::string> firstFive(feed.begin(), feed.begin() + 5);
  ASSERT_EQ(run->kept.size(), 3u);
  for (const auto& k : run->kept) EXPECT_TRUE(firstFive.count(k)) << k;
  // Fastest first.
  for (size_t i = 1; i < run->kept.size(); ++i)
    EXPECT_LE(run->results[run->kept[i - 1]], run->results[run->kept[i]]);
  EXPECT_EQ(run->results.size(), 5u);
  std::lock_guard lock(a.mu);
  for (const auto& raw : firstFive) EXPECT_GE(a.latMs.at(raw), 1) << raw;
}

TEST_F(Filter, SidecarsThatFailTheSmokeTestAreNotWebProbed) {
  const Strings feed = {hy2Link(gone()), EngineTest::awg("127.0.0.1:" + std::to_string(gone()))};
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(probeRuns("xray-smoke").size(), 2u);
  EXPECT_TRUE(probeRuns("xray-probe").empty());
  // Nothing passed: the best guess keeps every sidecar endpoint.
  EXPECT_TRUE(run->fallback);
  EXPECT_EQ(asSet(run->kept), asSet(feed));
  EXPECT_EQ(a.status, "Фильтр: web.probe.test недоступен — оставил 2 ключ(ей) из подписки");
}

TEST_F(Filter, AtMostEightVlessLinksAreProbedAndProbingStopsAtSixPassed) {
  Strings feed;
  for (int i = 0; i < 12; ++i) feed.push_back(ipLink(live(), "v" + std::to_string(i)));
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The first six pass, so only two batches of three run.
  EXPECT_EQ(probeRuns("xray-probe").size(), 6u);
  EXPECT_EQ(run->kept.size(), 6u);
  EXPECT_EQ(run->results.size(), 12u);

  // Twelve that all fail the web probe: eight dial identities are tried, in three batches.
  forgetRuns();
  a.probeTargets.webProbeURL = testkit::LoopbackInternet::url(testkit::LoopbackInternet::kWebHost, "/500");
  auto none = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(none.ok());
  const std::vector<int> probed = probedPorts("xray-probe");
  EXPECT_EQ(probed.size(), 8u);
  // The best guess: the four that had a TCP time and were never web-probed.
  EXPECT_TRUE(none->fallback);
  ASSERT_EQ(none->kept.size(), 4u);
  for (const auto& k : none->kept) {
    EXPECT_GE(none->results.at(k), 0);
    EXPECT_EQ(std::count(probed.begin(), probed.end(), links::parseEndpoint(k)->Port), 0) << k;
  }
}

TEST_F(Filter, DomainFacesAreProbedFirstAndCdnFrontsOnAddressesLast) {
  const int cdn = live(), ip1 = live(), ip2 = live(), ip3 = live(), d1 = live(), d2 = live(), d3 = live();
  const Strings feed = {ipLink(cdn, "edge-CDN-1"),    ipLink(ip1),    ipLink(ip2),   ipLink(ip3),
                        refusedLink(d1, "localhost"), domainLink(d2), domainLink(d3)};
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The refused domain link starts no core; its batch still holds the three domain links.
  const auto runs = probeRuns("xray-probe");
  ASSERT_EQ(runs.size(), 6u);
  std::vector<std::string> hosts;
  for (const auto& r : runs) hosts.push_back(serverHost(r));
  EXPECT_EQ(hosts, (Strings{"localhost", "localhost", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(asSet({std::to_string(serverPort(runs[2])), std::to_string(serverPort(runs[3])),
                   std::to_string(serverPort(runs[4]))}),
            asSet({std::to_string(ip1), std::to_string(ip2), std::to_string(ip3)}));
  EXPECT_EQ(serverPort(runs[5]), cdn);
  EXPECT_EQ(asSet(run->kept), asSet({feed[0], feed[1], feed[2], feed[3], feed[5], feed[6]}));
  EXPECT_EQ(run->results.at(feed[4]), -1);
}

// The clock stands still here: however late the TCP phase starts, every link is timed.
TEST_F(Filter, PastItsBudgetNoVlessIsWebProbedAndTheTimedOnesAreKept) {
  a.timings.filterBudgetMs = 0;
  auto run = filterNodesViaYoutube(a, liveFeedWithDead(), false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  for (const auto& s : servers) EXPECT_EQ(s->accepted(), 1);
  expectTheTimedOnesKept(*run);
}

// Servers that never answer cost the measurement a ping's whole time-out each, eight at a time. Past
// the budget pings start for one ping time-out more, so a long feed of them cannot hold the filter
// (and the window waiting for it) for its length times the time-out; what was timed by then is what
// the best guess keeps, whether the budget ran out during the measurement or before it.
TEST_F(Filter, OverHangingServersItEndsWithinItsBudgetAndARoundOrTwoOfPings) {
  a.clock = &base::systemClock();
  a.timings.tcpPingBudgetMs = 300;
  testkit::HangingListener hanging;
  Strings feed = liveFeedWithDead();
  const size_t timedFirst = feed.size();
  // 400 of them would take 50 rounds of 300 ms.
  for (int i = 0; i < 400; ++i)
    feed.push_back(fixtures::vless(kUser, "127.0.0.1", hanging.port(),
                                   "pbk=" + filtertest::kPbk + "&sid=ab&path=/p" + std::to_string(i),
                                   "hang" + std::to_string(i)));
  struct Case {
    const char* name;
    int64_t budgetMs;
  } cases[] = {{"the budget runs out during the measurement", 1500}, {"it ran out before it", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.timings.filterBudgetMs = c.budgetMs;
    a.latMs.clear();
    a.state.LatCache.clear();
    auto run = filterNodesViaYoutube(a, feed, false);
    ASSERT_TRUE(run.ok()) << run.error().text();

    size_t measured = 0;
    for (size_t i = timedFirst; i < feed.size(); ++i) {
      SCOPED_TRACE(feed[i]);
      if (auto it = run->results.find(feed[i]); it != run->results.end()) {
        EXPECT_EQ(it->second, -1);
        ++measured;
      } else {
        EXPECT_FALSE(a.latMs.count(feed[i]));
      }
    }
    EXPECT_GE(measured, 1u);
    EXPECT_LT(measured, 400u / 2);
    // Each worker's ping into a hanging server lasts its whole time-out, and none starts past the
    // budget and one time-out more: that many rounds at most, however slow the machine. How long
    // they take is filter_bench's to measure.
    const auto rounds = static_cast<size_t>((c.budgetMs + 300) / 300 + 1);
    EXPECT_LE(measured, rounds * static_cast<size_t>(a.timings.measureWorkers));
    expectTheTimedOnesKept(*run);
  }
}

TEST_F(Filter, PhantomBundlesComeFirstAndTheUnmatchedOnesAreProbed) {
  const std::string kept = ipLink(live(), "kept");
  const std::string matched = fixtures::phantom({{"reality", kept}}, "P1");
  const std::string probed = fixtures::phantom({{"reality", ipLink(live(), "layer")}}, "P2");
  const std::string secondLayer =
      fixtures::phantom({{"reality", ipLink(gone(), "gone")}, {"cdn", ipLink(live(), "spare")}}, "P3");
  const Strings feed = {kept, matched, probed, secondLayer};
  core.set("listen_delay_ms", "100");  // each layer's probe stands long enough to be seen
  StatusTrail trail(a);
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->kept, (Strings{matched, probed, secondLayer, kept}));
  EXPECT_FALSE(run->results.count(matched));
  EXPECT_GE(run->results.at(probed), 1);
  EXPECT_GE(run->results.at(secondLayer), 1);
  // The kept link, the second bundle's layer, then both layers of the third.
  EXPECT_EQ(probeRuns("xray-probe").size(), 4u);
  EXPECT_TRUE(trail.sawInOrder({"Фильтр Phantom · reality…", "Фильтр Phantom · cdn…"}));

  // A lone phantom bundle: nothing passes a probe, and the best guess keeps it unprobed.
  forgetRuns();
  auto lone = filterNodesViaYoutube(a, {probed}, false);
  ASSERT_TRUE(lone.ok());
  EXPECT_EQ(lone->kept, Strings{probed});
  EXPECT_TRUE(lone->fallback);
  EXPECT_TRUE(probeRuns("xray-probe").empty());
  EXPECT_EQ(a.status, "Фильтр: web.probe.test недоступен — оставил 1 ключ(ей) из подписки");
}

TEST_F(Filter, NothingOfAnAllowedProtocolIsAnError) {
  a.state.AllowUdp = false;
  auto run = filterNodesViaYoutube(a, {hy2Link(live()), hy2Link(live())}, false);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text(), "ни один ключ не открыл web.probe.test (0 проверено)");
  EXPECT_EQ(a.status, "Нет рабочих ключей (0 проверено)");
  EXPECT_TRUE(core.runs().empty());
}

TEST_F(Filter, OneFilterAtATimeAndNoneWithoutACore) {
  const Strings feed = {ipLink(live())};
  {
    auto held = FilterClaim::take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(FilterClaim::take());
    auto second = filterNodesViaYoutube(a, feed, false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "фильтр уже выполняется");
    EXPECT_EQ(servers[0]->accepted(), 0);
    // The holder may run it.
    EXPECT_TRUE(filterNodesViaYoutube(a, feed, false, &*held).ok());
    EXPECT_EQ(filterRunning().load(), 1);
  }
  EXPECT_EQ(filterRunning().load(), 0);

  std::filesystem::remove(home.file(".tolvo-vpn-client/xray/.pinned_tag"));
  forgetRuns();
  const int accepted = servers[0]->accepted();
  auto noCore = filterNodesViaYoutube(a, feed, false);
  ASSERT_FALSE(noCore.ok());
  EXPECT_EQ(noCore.error().text(), "xray: не удалось скачать xray: нет загрузчика");
  EXPECT_EQ(servers[0]->accepted(), accepted);
  EXPECT_EQ(filterRunning().load(), 0);
}

TEST_F(Filter, StatusesFollowThePhases) {
  core.set("listen_delay_ms", "200");  // each probe phase stands long enough to be seen
  testkit::HangingListener hanging;
  const Strings feed = {hy2Link(live()), hy2Link(live()), ipLink(live()),        ipLink(live()),
                        ipLink(live()),  ipLink(live()),  ipLink(hanging.port())};
  StatusTrail trail(a);
  auto run = filterNodesViaYoutube(a, feed, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(trail.sawInOrder({"Фильтр UDP ping 0/2…", "Фильтр UDP web.probe.test 0/2…", "Фильтр TCP 0/5…",
                                "Фильтр web.probe.test 1–3/4…", "Фильтр web.probe.test 4–4/4…"}))
      << testing::PrintToString(trail.seen());
  EXPECT_EQ(run->kept.size(), 6u);
  EXPECT_EQ(run->results.at(feed.back()), -1);
}

TEST(FilterRules, SoftFallbackAndDomainFaces) {
  const std::string a = "vless://u@a.example:1#a", b = "vless://u@b.example:1#b",
                    c = "vless://u@c.example:1#c";
  const std::string h = "hy2://p@h.example:1#h", p = "tolvo-phantom://x#p";
  struct Case {
    const char* name;
    Strings feed;
    LatencyResults results;
    size_t n;
    Strings want;
  } cases[] = {
      {"timed links fastest first, each once", {a, b, c, b}, {{a, 30}, {b, 10}, {c, -1}}, 6, {b, a}},
      {"cut to n", {a, b, c}, {{a, 3}, {b, 2}, {c, 1}}, 2, {c, b}},
      {"sidecars never", {h, a}, {{h, 1}}, 6, {a}},
      {"nothing timed: the first ones, phantoms too", {h, p, a, a, b}, {{a, -1}}, 2, {p, a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(softFallbackVless(c.feed, c.results, c.n), c.want);
  }
  EXPECT_TRUE(isDomainFace(" srv.example "));
  EXPECT_TRUE(isDomainFace("localhost"));
  EXPECT_FALSE(isDomainFace("10.0.0.1"));
  EXPECT_FALSE(isDomainFace("2001:db8::1"));
  EXPECT_FALSE(isDomainFace("  "));
}

}  // namespace
}  // namespace tolvo::engine
