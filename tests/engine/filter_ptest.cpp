// /api/filter and the filter's stop-first step, with a real tunnel of the stand-in core on the
// fixed proxy ports.
#include <gtest/gtest.h>

#include "api/routes.h"
#include "engine/connect.h"
#include "engine/filter_actions.h"
#include "engine/filter_fixture.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

using filtertest::FilterFixture;
using Strings = std::vector<std::string>;

class FilterRoute : public FilterFixture {
 protected:
  FilterRoute() : ctx{a, "t", {}} {
    // The stand-in core may need seconds to listen under a sanitizer; the wait ends when it does.
    a.clock = &base::systemClock();
    a.timings.proxyConfirmMs = 30'000;
    a.state.Mode = "proxy";
    a.state.RoutingProfile = "proxy-all";
  }
  ~FilterRoute() override { (void)stopLockedSafe(a); }

  int corePid() {
    std::lock_guard lock(a.mu);
    return a.proc ? a.proc->pid() : 0;
  }
  std::string connected() {
    std::lock_guard lock(a.mu);
    return a.connectedRaw;
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  api::Reply postFilter() {
    api::Request req;
    req.method = "POST";
    req.body = "{not read";
    api::Reply res;
    api::handleFilter(ctx, req, res);
    return res;
  }

  api::ApiContext ctx;
};

TEST_F(FilterRoute, ReconnectsOnlyWhenTheTunnelNeedsIt) {
  enum class Start { Down, DownWanted, Up, UpServerGone };
  struct Case {
    const char* name;
    Start start;
    bool reconnected;
    std::string status;
  } cases[] = {
      {"down, not wanted", Start::Down, false, "Рабочих: 2 · временно не отвечают 1"},
      {"down but wanted: reconnects", Start::DownWanted, true,
       "Рабочих: 2 · временно не отвечают 1 · смена ключа"},
      {"up, its link kept: no interruption", Start::Up, false,
       "Рабочих: 2 · временно не отвечают 1 · VPN без обрыва"},
      {"up, its server gone: moves to another endpoint", Start::UpServerGone, true,
       "Рабочих: 1 · временно не отвечают 2 · смена ключа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)stopLockedSafe(a);
    a.wantConnected = false;
    testkit::AcceptingListener first, second;
    const Strings feed = {ipLink(first.port(), "first"), ipLink(second.port(), "second"),
                          ipLink(gone(), "gone")};
    setOnlySub(a, feed);
    if (c.start != Start::Down) a.wantConnected = true;
    if (c.start == Start::Up || c.start == Start::UpServerGone) {
      ASSERT_TRUE(connectNow(a).ok());
    }
    const std::string linkBefore = connected();
    // The connect's fastest pick may be either live server; the one it took goes away.
    const bool onFirst = linkBefore == feed[0];
    if (c.start == Start::UpServerGone) (onFirst ? first : second).close();
    const int pidBefore = corePid();

    auto res = postFilter();
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["reconnected"], c.reconnected);
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(status(), c.status);
    const size_t kept = c.start == Start::UpServerGone ? 1 : 2;
    EXPECT_EQ(body["kept"], kept);
    EXPECT_EQ(body["dropped"], 3 - kept);
    // Two live loopback servers answer alike: which one times faster is the machine's noise, so a
    // fresh pick may be either; a tunnel kept up keeps its link.
    const std::string selected = body.value("selected", "");
    if (c.start == Start::UpServerGone)
      EXPECT_EQ(selected, onFirst ? feed[1] : feed[0]);
    else if (c.start == Start::Up)
      EXPECT_EQ(selected, linkBefore);
    else
      EXPECT_TRUE(selected == feed[0] || selected == feed[1]) << selected;
    EXPECT_EQ(a.alive.load(), c.start != Start::Down);
    if (c.start == Start::Up) {
      EXPECT_EQ(corePid(), pidBefore);
    } else if (c.start != Start::Down) {
      EXPECT_NE(corePid(), pidBefore);
      EXPECT_EQ(connected(), selected);
    }
  }
}

TEST_F(FilterRoute, RefusalsAreTextsAndABusyFilterKeepsItsStatus) {
  auto none = postFilter();
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "Нет ключей — сначала добавьте подписку\n");

  setOnlySub(a, {hy2Link(live())});
  a.status = "Фильтр TCP 0/3…";
  {
    auto held = FilterClaim::take();
    auto busy = postFilter();
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(busy.body, "фильтр уже выполняется\n");
    EXPECT_EQ(status(), "Фильтр TCP 0/3…");
  }

  a.state.AllowUdp = false;
  auto failed = postFilter();
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "ни один ключ не открыл web.probe.test (0 проверено)\n");
  EXPECT_EQ(status(), "Фильтр: ни один ключ не открыл web.probe.test (0 проверено)");
}

// A live TUN tunnel is only re-timed, which runs no filter: one running elsewhere (an added
// subscription's) does not refuse it.
TEST_F(FilterRoute, AGameModeRetimeNeedsNoFilterSlot) {
  const Strings feed = {ipLink(live(), "a"), ipLink(live(), "b")};
  setOnlySub(a, feed);
  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "tun";
    a.state.Subs.front().Filtered = feed;
    a.state.Subs.front().ActiveRaw = feed[0];
    a.connectedRaw = feed[0];
  }
  a.alive = true;  // the tunnel a re-time leaves alone: no core is needed for it
  auto held = FilterClaim::take();
  ASSERT_TRUE(held);
  auto res = postFilter();
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["selected"], feed[0]);
  EXPECT_EQ(body["reconnected"], false);
  EXPECT_EQ(body["status"], "Рабочих: 2 · VPN без обрыва");
  EXPECT_TRUE(core.runs().empty());
  EXPECT_EQ(filterRunning().load(), 1);
  held.reset();
  a.alive = false;
}

TEST_F(FilterRoute, OnlyAFilterAskedToStopFirstStopsTheTunnel) {
  struct Case {
    const char* name;
    std::function<bool(app::App&, const Strings&)> run;
    bool stopped;
  } cases[] = {
      {"an added subscription",
       [](app::App& a, const Strings& feed) { return applyFilteredNodes(a, "s1", feed, feed[0]).ok(); },
       true},
      {"the connect's filter with the tunnel down for it",
       [](app::App& a, const Strings&) { return selectFilteredFastestOpts(a, false).ok(); }, true},
      {"a filter that keeps the tunnel",
       [](app::App& a, const Strings&) { return selectFilteredFastestOpts(a, true).ok(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::AcceptingListener server;
    const Strings feed = {ipLink(server.port())};
    setOnlySub(a, feed);
    a.wantConnected = true;
    ASSERT_TRUE(connectNow(a).ok());
    const int pid = corePid();
    ASSERT_TRUE(c.run(a, feed));
    EXPECT_EQ(a.alive.load(), !c.stopped);
    EXPECT_EQ(corePid() == pid, !c.stopped);
    // Reconnecting is the caller's business: the wish stays.
    EXPECT_TRUE(a.wantConnected.load());
    (void)stopLockedSafe(a);
  }
}

}  // namespace
}  // namespace tolvo::engine
