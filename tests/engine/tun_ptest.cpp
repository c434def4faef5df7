// TUN mode for real: each test runs as root in pid, mount and network namespaces of its own
// (kit/hostns-run), where the stand-in core opens tolvo0 as the real core does, with the file
// capabilities the client grants it through a stand-in pkexec and the real setcap.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "action_call.h"
#include "api/routes.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/connect.h"
#include "engine_fixture.h"
#include "host/tun_caps.h"
#include "kit/wait.h"

namespace tolvo::engine {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_OWN_NAMESPACES()                                                \
  do {                                                                          \
    const char* ns = std::getenv("TOLVO_HOSTNS");                               \
    if (!ns || std::string(ns) != "1") GTEST_SKIP() << "needs root namespaces"; \
  } while (0)

std::string output(const std::vector<std::string>& argv) {
  auto r = base::runProgram(argv);
  return r.ok() ? r->out + r->err : std::string("(did not run)");
}

bool ifaceExists() {
  return fs::exists("/sys/class/net/tolvo0");
}

class TunTest : public EngineTest {
 protected:
  TunTest() : ctx{a, "t", {}} {
    a.clock = &base::systemClock();
    a.timings.proxyConfirmMs = 30'000;
    a.timings.tunConfirmMs = 30'000;
    a.state = oneLinkState(vless(server.port()), "tun", "proxy-all");
    a.state.TlsFragment = false;
    a.diskWritable = true;
    a.wantConnected = true;
    // The desktop's proxy settings in a key file of this test.
    env("GSETTINGS_BACKEND", "keyfile");
    env("XDG_CONFIG_HOME", home.file(".config"));
    // The core is run as the client runs it, by an ordinary user: TUN needs its file capabilities.
    core.set("tun_needs_caps", "");
    // pkexec runs what it is given, as root already; the grant itself is the real setcap.
    bin.script("pkexec", "echo \"pkexec $*\" >> '" + home.file("pkexec.log") + "'\nexec \"$@\"");
    // The elevation ladder falls back to sudo; the host's own would grant the rights as root and
    // turn every refusal into a success, so this test decides what sudo does: it is not there.
    bin.hide("sudo");
  }
  ~TunTest() override {
    (void)stopLockedSafe(a);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

  void env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto r = base::runProgram(args);
    return r.ok() ? base::trim(r->out) : std::string();
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  int corePid() {
    std::lock_guard lock(a.mu);
    return a.proc ? a.proc->pid() : 0;
  }
  api::Reply post(Action fn, const std::string& body) { return engine::post(ctx, fn, body); }

  testkit::FakeBin bin{"bin-XXXXXX"};
  testkit::AcceptingListener server;
  api::ApiContext ctx;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(TunTest, GrantsTheRightsBringsTolvo0UpAndTheStopClearsItAway) {
  REQUIRE_OWN_NAMESPACES();
  const std::string exe = host::coreExecutable(a.dir);
  ASSERT_FALSE(host::hasNetAdminCap(exe));
  a.state.SysProxy = true;  // stored, but TUN mode runs without the system proxy
  gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});

  auto st = connectNow(a);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(home.read("pkexec.log"), "pkexec /usr/sbin/setcap cap_net_admin,cap_net_raw+ep " + exe + "\n");
  EXPECT_TRUE(host::hasNetAdminCap(exe));
  ASSERT_TRUE(ifaceExists());
  std::ifstream mtu("/sys/class/net/tolvo0/mtu");
  int mtuValue = 0;
  mtu >> mtuValue;
  EXPECT_EQ(mtuValue, 1400);
  const std::string addr = output({"ip", "-4", "addr", "show", "dev", "tolvo0"});
  EXPECT_NE(addr.find("inet 172.19.0.1/"), std::string::npos) << addr;
  EXPECT_NE(addr.find(",UP"), std::string::npos) << addr;
  EXPECT_EQ(status(), "Подключено · n · весь трафик · proxy-all");
  EXPECT_TRUE(a.state.SysProxy);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");

  // Policy routing over our interface, as a core may leave it behind.
  ASSERT_EQ(output({"sh", "-c",
                    "ip route add 10.66.0.0/24 dev tolvo0 table 2022 && ip rule add lookup 2022 && echo ok"}),
            "ok\n");
  const int pid = corePid();
  ASSERT_TRUE(stopLockedSafe(a).ok());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(ifaceExists());
  EXPECT_EQ(output({"ip", "rule"}).find("lookup 2022"), std::string::npos) << output({"ip", "rule"});
}

// A core's exit is cleaned up after its watcher has let go of the state, and a connect may come
// meanwhile: the interface and routes of the core that connect starts are not the exit's to clear.
TEST_F(TunTest, AnExitsCleanUpLeavesANewerCoresInterfaceAndRoutes) {
  REQUIRE_OWN_NAMESPACES();
  ASSERT_TRUE(connectNow(a).ok());
  ASSERT_TRUE(ifaceExists());
  // The next clean-up holds at its first step until the test lets it go on.
  const std::string arm = home.file("ip-arm"), held = home.file("ip-held"), go = home.file("ip-go");
  bin.script("ip", "if [ \"$*\" = 'link set tolvo0 down' ] && mv '" + arm + "' '" + held +
                       "' 2>/dev/null; then\n  while [ ! -e '" + go +
                       "' ]; do sleep 0.01; done\nfi\n"
                       "exec /bin/ip \"$@\"");
  home.write("ip-arm", "");
  const uint64_t gen = a.coreGen.load();
  ASSERT_EQ(::kill(corePid(), SIGKILL), 0);
  ASSERT_TRUE(testkit::waitFor([&] { return fs::exists(held); }));

  // A connect that came now and found connectMu free would start its core while the clean-up still
  // has tolvo0 and table 2022 to clear; held by the clean-up, the connect waits for its end.
  const bool cleanUpHoldsTheConnects = !a.connectMu.try_lock();
  if (cleanUpHoldsTheConnects)
    home.write("ip-go", "");
  else
    a.connectMu.unlock();
  auto st = connectNow(a);
  ASSERT_TRUE(st.ok()) << st.error().text();
  home.write("ip-go", "");
  const uint64_t newer = a.coreGen.load();
  ASSERT_GT(newer, gen);
  // The exited core's watcher has ended; the new core's goes on.
  ASSERT_TRUE(testkit::waitFor([&] { return a.engineTasks.running() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(cleanUpHoldsTheConnects);
  EXPECT_TRUE(ifaceExists());
  const std::string routes = output({"ip", "route", "show", "table", "2022"});
  EXPECT_NE(routes.find("dev tolvo0"), std::string::npos) << routes;
  // Still the core that connect started, not one a recovery brought back.
  EXPECT_EQ(a.coreGen.load(), newer);
  EXPECT_TRUE(a.alive.load());
}

TEST_F(TunTest, TheModeDecidesTheRestartAsMuchAsTheLink) {
  REQUIRE_OWN_NAMESPACES();
  struct Row {
    const char* mode;
    bool restart;
    bool iface;
  };
  const std::vector<Row> rows = {
      {"proxy", false, false},
      {"tun", true, true},
      {"tun", false, true},
      {"proxy", true, false},
  };
  a.state.Mode = "proxy";
  ASSERT_TRUE(connectNow(a).ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const size_t runs = core.runs().size();
    {
      std::lock_guard lock(a.mu);
      a.state.Mode = row.mode;
    }
    auto st = connectNow(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(core.runs().size(), runs + (row.restart ? 1 : 0));
    EXPECT_EQ(ifaceExists(), row.iface);
  }
}

TEST_F(TunTest, Refusals) {
  REQUIRE_OWN_NAMESPACES();
  const std::string exe = host::coreExecutable(a.dir);
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string error;
    bool started;
  };
  const std::vector<Row> rows = {
      {"a core that never brings tolvo0 up",
       [this] {
         core.set("skip_inbound", "tun\n");
         a.timings.tunConfirmMs = 1500;
       },
       "интерфейс tolvo0 не поднялся", true},
      {"no way to the rights", [this] { bin.script("pkexec", "exit 127"); },
       "нужны права root для режима «весь трафик».\nВведите пароль в окне pkexec или вручную:\n  sudo setcap "
       "cap_net_admin,cap_net_raw+ep " +
           exe +
           "\n\nБез режима «весь трафик» приложения идут мимо VPN (часто только браузер).\nВведите пароль в "
           "окне "
           "при запросе прав, либо перезапустите клиент.",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)base::runProgram({"setcap", "-r", exe});
    {
      std::lock_guard lock(a.mu);
      a.status = "before";
    }
    const size_t runs = core.runs().size();
    row.setup();
    auto st = connectNow(a);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), row.error);
    // A refused start leaves the status as it was; a core that did start and then failed says why.
    EXPECT_EQ(status(), row.started ? row.error : "before");
    EXPECT_EQ(core.runs().size(), runs + (row.started ? 1 : 0));
    EXPECT_EQ(corePid(), 0);
    EXPECT_FALSE(ifaceExists());
    core.set("skip_inbound", "");
  }
}

TEST_F(TunTest, ConnectAndGameActions) {
  REQUIRE_OWN_NAMESPACES();
  a.state.Mode = "proxy";
  a.wantConnected = false;
  // The power button: always TUN mode, after the fastest choice.
  auto res = post(api::handleConnect, "");
  EXPECT_EQ(res.body, "{\"ok\":true,\"status\":\"Подключено · n · весь трафик · proxy-all\"}\n");
  EXPECT_EQ(a.state.Mode, "tun");
  EXPECT_TRUE(ifaceExists());

  // Game mode on the same endpoint in TUN mode with everything through the tunnel: no restart.
  const size_t runs = core.runs().size();
  res = post(api::handleGames, "");
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["status"], "Игровой Режим · n · без переподключения");
  EXPECT_EQ(body["reconnected"], false);
  EXPECT_EQ(body["mode"], "tun");
  EXPECT_EQ(body["routing_profile"], "proxy-all");
  // A live TUN tunnel is only re-timed, which cannot fail with a pool to time.
  EXPECT_FALSE(body.contains("filter_error")) << body.dump();
  EXPECT_EQ(core.runs().size(), runs);

  res = post(api::handleDisconnect, "");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_FALSE(ifaceExists());

  // From proxy mode, game mode reconnects in TUN mode.
  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "proxy";
  }
  res = post(api::handleGames, "");
  body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["reconnected"], true);
  EXPECT_EQ(body["mode"], "tun");
  EXPECT_EQ(body["status"], "Подключено · n · весь трафик · proxy-all");
  EXPECT_TRUE(ifaceExists());
}

}  // namespace
}  // namespace tolvo::engine
