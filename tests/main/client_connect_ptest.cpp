// The power button's road through the real client process: started on a sealed state that holds a
// subscription of stand-in links, it connects in TUN mode, carries traffic, shows it, disconnects
// and quits without leaving a core behind. As root in namespaces of its own (kit/hostns-run).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/sealed_state.h"
#include "app/state.h"
#include "base/process.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// Processes whose command line names the installed core.
int coresRunning(const std::string& exe) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
    if (!zombie && cmd.rfind(exe + '\0', 0) == 0) ++n;
  }
  return n;
}

TEST(ClientConnect, ConnectCarriesTrafficShowsItDisconnectsAndQuits) {
  const char* ns = std::getenv("TOLVO_HOSTNS");
  if (!ns || std::string(ns) != "1") GTEST_SKIP() << "needs root namespaces";

  testkit::TempHome home;
  testkit::LoopbackInternet net{home.file("net")};
  testkit::AcceptingListener server;
  fakes::FakeXrayControl core{home.file("core-control")};
  core.set("targets", net.coreTargets());
  core.set("tun_needs_caps", "");
  const std::string exe = fakes::installFakeXray(home.path());
  // Granted already, so the client's start-up asks for no password.
  auto caps = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", exe});
  ASSERT_TRUE(caps.ok() && caps->exitCode == 0);

  const std::string dir = home.file(".tolvo-vpn-client");
  ASSERT_TRUE(app::ensureAppDir(dir).ok());
  app::State st = app::defaultState();
  st.Mode = "proxy";
  st.RoutingProfile = "proxy-all";
  app::Sub sub;
  sub.ID = "s1";
  sub.Nodes = {"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(server.port()) +
               "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#Стенд"};
  sub.ActiveRaw = sub.Nodes.front();
  st.Subs = {sub};
  st.SubsNil = false;
  st.ActiveID = "s1";
  ASSERT_TRUE(app::saveStateEncrypted(dir, st).ok());

  auto client =
      base::Child::spawn({.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
                          .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus-here")},
                          .outputPath = home.file("client.log")});
  ASSERT_TRUE(client.ok());
  std::string token;
  ASSERT_TRUE(testkit::waitFor([&] {
    if (!home.exists(".tolvo-vpn-client/api_token")) return false;
    token = home.read(".tolvo-vpn-client/api_token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/assets/logo.png");
    return r && r->status == 200;
  }));
  httplib::Client api("127.0.0.1", 17888);
  api.set_read_timeout(120, 0);
  const httplib::Headers auth{{"X-TOLVO-Token", token}};

  auto r = api.Post("/api/connect", auth, "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"ok\":true,\"status\":\"Подключено · Стенд · весь трафик · proxy-all\"}\n");
  EXPECT_TRUE(fs::exists("/sys/class/net/tolvo0"));

  ASSERT_EQ(net.fetchLargeThrough("http://127.0.0.1:10809"), 1 << 20);
  nlohmann::json state;
  ASSERT_TRUE(testkit::waitFor([&] {
    auto s = api.Get("/api/state", auth);
    if (!s || s->status != 200) return false;
    state = nlohmann::json::parse(s->body);
    return state["session_down"].get<int64_t>() >= (1 << 20);
  })) << state.dump();
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["mode"], "tun");
  EXPECT_GT(state["session_up"].get<int64_t>(), 0);
  EXPECT_EQ(state["connected"], sub.Nodes.front());

  r = api.Post("/api/disconnect", auth, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_TRUE(testkit::waitFor([&] { return coresRunning(exe) == 0; }));
  EXPECT_FALSE(fs::exists("/sys/class/net/tolvo0"));
  auto s = api.Get("/api/state", auth);
  ASSERT_TRUE(s);
  state = nlohmann::json::parse(s->body);
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["session_up"], 0);
  EXPECT_EQ(state["status"], "Отключено");

  r = api.Post("/api/quit", auth, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(client->wait(10'000), 0);
  EXPECT_EQ(coresRunning(exe), 0);
  // One tunnel core was started (the fastest choice's probe cores run on configurations of their
  // own), and every core started has ended.
  int starts = 0;
  for (const auto& run : core.runs())
    if (run["argv"].size() > 3 && run["argv"][1] == "run") {
      if (run["argv"][3].get<std::string>().ends_with("/xray.json")) ++starts;
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run["pid"].get<int>()) + "/cmdline"));
    }
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace tolvo
