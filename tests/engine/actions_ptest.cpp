// The option and connection actions of the control API, called as the server calls them.
#include <gtest/gtest.h>

#include "action_call.h"
#include "api/routes.h"
#include "engine/connect.h"
#include "engine/session_traffic.h"
#include "engine_fixture.h"
#include "host/autostart.h"
#include "kit/wait.h"
#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

// Each test starts from one stored subscription whose single VLESS link points at an accepting
// local listener, in proxy mode with the bypass-ru profile and a writable disk. The listener is a
// member, so it already listens when the constructor body reads its port.
class ActionsTest : public EngineTest {
 protected:
  ActionsTest() : ctx{a, "t", {}} {
    a.clock = &base::systemClock();
    a.timings.proxyConfirmMs = 30'000;
    a.state = oneLinkState(vless(server.port()), "proxy", "bypass-ru");
    a.state.BypassRu = true;
    a.diskWritable = true;
  }
  // Stops whatever core a test started, ignoring the result, so that core ends with the fixture.
  ~ActionsTest() override { (void)stopLockedSafe(a); }

  // Calls an action through the shared ctx, as the server would, and returns its reply.
  api::Reply post(Action fn, const std::string& body) { return engine::post(ctx, fn, body); }

  testkit::AcceptingListener server;
  api::ApiContext ctx;
};

TEST_F(ActionsTest, OptionsAreCheckedBeforeAnyIsApplied) {
  struct Case {
    const char* body;
    bool storedTcp;
    int status;
    bool udp, tcp, fragment, autostart;
  };
  // Each row gives the body, the stored TCP flag before the call, the expected status, then the
  // UDP, TCP, fragment and autostart values expected after it. In row one, stored TCP off plus
  // allow_udp false would leave no protocol, so the reply is 400 and neither tls_fragment false
  // nor auto_start true is applied: fragment stays true and autostart stays false.
  const std::vector<Case> cases = {
      {R"({"tls_fragment":false,"auto_start":true,"allow_udp":false})", false, 400, true, false, true, false},
      {R"({"allow_tcp":false,"tls_fragment":false})", true, 200, true, false, false, false},
      {R"({"allow_udp":false,"allow_tcp":true})", false, 200, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      // Reset for every case, because all cases share one fixture state.
      std::lock_guard lock(a.mu);
      a.state.AllowUdp = true;
      a.state.AllowTcp = c.storedTcp;
      a.state.TlsFragment = true;
      a.state.AutoStart = false;
    }
    auto res = post(api::handleOptions, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(res.body, "Нужен хотя бы один протокол: UDP или TCP\n");
    }
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.allowUdp(), c.udp);
    EXPECT_EQ(a.state.allowTcp(), c.tcp);
    EXPECT_EQ(a.state.tlsFragment(), c.fragment);
    EXPECT_EQ(a.state.autoStart(), c.autostart);
    // The host's autostart setting must agree with the stored flag, so a rejected request must not
    // have touched it either.
    EXPECT_EQ(host::autostartEnabled(), c.autostart);
  }
}

TEST_F(ActionsTest, ProfileAndModeOptions) {
  // The request names antifilter, yet the state then holds proxy-all with bypass off.
  auto res = post(api::handleOptions, R"({"routing_profile":"antifilter"})");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.RoutingProfile, "proxy-all");
    EXPECT_FALSE(a.state.bypassRu());
    // Set by hand so the switch to TUN can be seen clearing it.
    a.state.SysProxy = true;
  }
  post(api::handleOptions, R"({"mode":"tun"})");
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Mode, "tun");
    EXPECT_FALSE(a.state.SysProxy);
  }
  // In TUN mode, turning the desktop proxy on leaves the flag off.
  post(api::handleProxy, R"({"enabled":true})");
  std::lock_guard lock(a.mu);
  EXPECT_FALSE(a.state.SysProxy);
}

TEST_F(ActionsTest, DisconnectStopsTheCoreAndTrafficIsCounted) {
  a.wantConnected = true;
  ASSERT_TRUE(connectNow(a).ok());
  // Nothing has gone through yet; a fresh core counts from zero.
  const auto before = querySessionTraffic(a);
  EXPECT_EQ(before.up + before.down, 0);
  // Both proxies feed the same counters of the tunnel's outbound.
  ASSERT_EQ(net.fetchLargeThrough("http://127.0.0.1:10809"), 1 << 20);
  const auto one = querySessionTraffic(a);
  EXPECT_GT(one.up, 0);
  // Down counts at least the 1 MiB body; up carries only the request, so it is just checked to be
  // above zero.
  EXPECT_GE(one.down, 1 << 20);
  ASSERT_EQ(net.fetchLargeThrough("socks5h://127.0.0.1:10808"), 1 << 20);
  const auto two = querySessionTraffic(a);
  EXPECT_GT(two.up, one.up);
  EXPECT_GE(two.down, one.down + (1 << 20));
  {
    std::lock_guard lock(a.mu);
    const base::Json view = api::stateViewLocked(a);
    // The view may read the counters later than two did, so only a lower bound is checked.
    EXPECT_GE(view["session_up"].get<int64_t>(), two.up);
    EXPECT_GE(view["session_down"].get<int64_t>(), two.down);
  }
  int pid;
  {
    std::lock_guard lock(a.mu);
    // Read under the lock before the disconnect, which stops this process.
    pid = a.proc->pid();
  }
  bool after = false;
  ctx.afterDisconnect = [&] { after = true; };
  auto res = post(api::handleDisconnect, "");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_TRUE(after);
  EXPECT_FALSE(a.wantConnected.load());
  EXPECT_FALSE(a.alive.load());
  // Signal 0 only probes the pid; kill fails once the process is gone.
  EXPECT_TRUE(testkit::waitFor([&] { return ::kill(pid, 0) != 0; }));
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.status, "Отключено");
  }
  const auto down = querySessionTraffic(a);
  // With the core stopped, the session counters read zero.
  EXPECT_EQ(down.up + down.down, 0);
}

TEST_F(ActionsTest, AConnectGoesOnAfterItsChoiceFailsAndSaysWhatFailed) {
  struct Row {
    const char* body;
    std::string status;
  };
  // Without a subscription the filter and the fastest choice refuse, and the connect that follows
  // is refused too, so their status stays to be read.
  const std::vector<Row> rows = {
      {R"({"filter":true})", "Фильтр: Нет ключей — сначала добавьте подписку · подключаю…"},
      {"", "Быстрый: Нет ключей — сначала добавьте подписку · подключаю…"},
      {R"({"fastest":false})", "before"},
  };
  // An empty body runs the fastest choice, as its status shows; with fastest false no choice runs,
  // so the status stays as it was set.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    {
      std::lock_guard lock(a.mu);
      a.state.Subs.clear();
      a.state.Mode = "proxy";
      a.status = "before";
    }
    // Set above zero so that the connect's reset to zero shows.
    a.failoverAttempts = 3;
    auto res = post(api::handleConnect, row.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Нет подписки\n");
    EXPECT_EQ(a.failoverAttempts.load(), 0);
    EXPECT_TRUE(a.wantConnected.load());
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.state.Mode, "tun");
  }
}

TEST_F(ActionsTest, PingAnswersEveryLinkAndConnectsOnlyToAWrittenBest) {
  const std::string alive = vless(server.port()), dead = vless(fixtures::closedPort());
  struct Row {
    const char* body;
    std::vector<std::string> links;
    bool connects;
  };
  const std::vector<Row> rows = {
      {R"({"fastest":false})", {dead, alive}, false},
      {R"({"fastest":true})", {dead}, false},
      {R"({"fastest":true})", {dead, alive}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body + std::string(" ") + std::to_string(row.links.size()));
    (void)stopLockedSafe(a);
    // Each row starts with no core and no wish to connect.
    a.wantConnected = false;
    {
      std::lock_guard lock(a.mu);
      a.state.Subs[0].Nodes = row.links;
      // The active link is the dead one in every row, so a connect can only come from the ping's
      // choice.
      a.state.Subs[0].ActiveRaw = row.links.front();
    }
    auto res = post(api::handlePing, row.body);
    auto body = nlohmann::json::parse(res.body);
    ASSERT_EQ(body["results"].size(), row.links.size());
    EXPECT_EQ(body["results"][0]["raw"], dead);
    EXPECT_EQ(body["results"][0]["ms"], -1);
    // Only the two-link rows hold the live listener, so only they have a best time.
    const bool anyAlive = row.links.size() > 1;
    if (anyAlive) {
      EXPECT_GE(body["best_ms"].get<int64_t>(), 0);
    } else {
      EXPECT_EQ(body["best_ms"], -1);
    }
    // Row one measures the live link but writes no best, because fastest is false; row two has
    // nothing alive; only row three writes the live link and connects.
    EXPECT_EQ(body["best"], row.connects ? alive : "");
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.alive.load(), row.connects) << a.status;
    EXPECT_EQ(a.wantConnected.load(), row.connects);
  }
}

}  // namespace
}  // namespace tolvo::engine
