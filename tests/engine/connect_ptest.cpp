// The connect and the stops against the stand-in core on the fixed proxy ports.
#include <gtest/gtest.h>
#include <signal.h>

#include "engine/connect.h"
#include "engine_fixture.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

bool pidAlive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

class ConnectTest : public EngineTest {
 protected:
  ConnectTest() {
    // The stand-in core may need seconds to listen under a sanitizer; the wait ends when it does.
    a.clock = &base::systemClock();
    a.timings.proxyConfirmMs = 30'000;
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.Mode = "proxy";
    a.state.RoutingProfile = "bypass-ru";
    a.state.TlsFragment = false;
    a.state.SysProxy = false;
    app::Sub sub;
    sub.ID = "s1";
    sub.Nodes = {vless(server.port())};
    sub.ActiveRaw = sub.Nodes.front();
    a.state.Subs = {sub};
    a.state.SubsNil = false;
    a.state.ActiveID = "s1";
    a.wantConnected = true;
  }
  ~ConnectTest() override { (void)stopLockedSafe(a); }

  int corePid() {
    std::lock_guard lock(a.mu);
    return a.proc ? a.proc->pid() : 0;
  }

  testkit::AcceptingListener server;
};

TEST_F(ConnectTest, RestartsOnlyWhenWhatTheCoreRunsWithChanged) {
  struct Case {
    const char* name;
    std::function<void(app::App&, int port)> change;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"nothing", [](app::App&, int) {}, false},
      {"routing profile", [](app::App& a, int) { a.state.RoutingProfile = "proxy-all"; }, true},
      {"fragment", [](app::App& a, int) { a.state.TlsFragment = true; }, true},
      {"rotated key on the same endpoint",
       [](app::App& a, int port) {
         a.state.Subs[0].Nodes = {vless(port, "11111111-2222-3333-4444-555555555555", "&sni=other.example")};
         a.state.Subs[0].ActiveRaw = a.state.Subs[0].Nodes[0];
       },
       true},
      {"forced", [](app::App& a, int) { a.forceRestartTunnel = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connectNow(a).ok());
    const int before = corePid();
    const size_t runs = core.runs().size();
    ASSERT_TRUE(pidAlive(before));
    {
      std::lock_guard lock(a.mu);
      c.change(a, server.port());
    }
    auto st = connectNow(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(core.runs().size(), runs + (c.restart ? 1 : 0));
    EXPECT_EQ(corePid() != before, c.restart);
    if (c.restart) {
      EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(before); }));
    }
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.status.rfind("Подключено · n · прокси · ", 0), 0u) << a.status;
    EXPECT_EQ(a.connectedRaw, a.state.Subs[0].ActiveRaw);
  }
}

TEST_F(ConnectTest, ForcedRestartDatesTheStartBack) {
  ASSERT_TRUE(connectNow(a).ok());
  a.forceRestartTunnel = true;
  const int64_t before = base::systemClock().nowMs();
  ASSERT_TRUE(connectNow(a).ok());
  EXPECT_LE(a.connectedAt.load(), before - 26'000);
  EXPECT_FALSE(a.forceRestartTunnel.load());
}

TEST_F(ConnectTest, RefusalsLeaveNoCore) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"missing HTTP inbound",
       [this] {
         core.set("skip_inbound", "http\n");
         a.timings.proxyConfirmMs = 8000;
       },
       "10809"},
      {"not wanted", [this] { a.wantConnected = false; }, "отключено"},
      {"no subscription, so the account refuses", [this] { a.state.Subs.clear(); }, "Нет подписки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.wantConnected = true;
    c.setup();
    auto st = connectNow(a);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find(c.errorPart), std::string::npos) << st.error().text();
    EXPECT_EQ(corePid(), 0);
    EXPECT_FALSE(a.alive.load());
  }
}

TEST_F(ConnectTest, StopEndsTheCoreAndItsState) {
  ASSERT_TRUE(connectNow(a).ok());
  const int pid = corePid();
  ASSERT_TRUE(pidAlive(pid));
  ASSERT_TRUE(stopLockedSafe(a).ok());
  EXPECT_FALSE(a.alive.load());
  EXPECT_EQ(corePid(), 0);
  {
    std::lock_guard lock(a.mu);
    EXPECT_TRUE(a.connectedRaw.empty());
  }
  // Reaped by its watcher, not left a zombie that kill(0) would still find.
  EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(pid); }));
}

TEST_F(ConnectTest, CoreThatIgnoresTermIsKilledAtTheLimit) {
  core.set("ignore_sigterm", "1");
  ASSERT_TRUE(connectNow(a).ok());
  const int pid = corePid();
  ASSERT_TRUE(stopLockedSafe(a).ok());
  EXPECT_TRUE(testkit::waitFor([&] { return !pidAlive(pid); }));
}

}  // namespace
}  // namespace tolvo::engine
