// The power button's road through the real client process: started on a sealed state that holds a
// subscription of stand-in links, it connects in TUN mode, carries traffic, shows it, disconnects
// and quits without leaving a core behind. As root in namespaces of its own (kit/hostns-run).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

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

class ClientConnect : public ::testing::Test {
 protected:
  // The client started on a sealed state with one stand-in link in proxy mode; its core already
  // has the capabilities TUN mode needs, so the start-up asks for no password.
  void SetUp() override {
    const char* ns = std::getenv("TOLVO_HOSTNS");
    if (!ns || std::string(ns) != "1") GTEST_SKIP() << "needs root namespaces";
    core.set("targets", net.coreTargets());
    core.set("tun_needs_caps", "");
    auto caps = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", exe});
    ASSERT_TRUE(caps.ok() && caps->exitCode == 0);

    const std::string dir = home.file(".tolvo-vpn-client");
    ASSERT_TRUE(app::ensureAppDir(dir).ok());
    app::State st = app::defaultState();
    st.Mode = "proxy";
    st.RoutingProfile = "proxy-all";
    sub.ID = "s1";
    sub.Nodes = {"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(server.port()) +
                 "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#Стенд"};
    sub.ActiveRaw = sub.Nodes.front();
    st.Subs = {sub};
    st.SubsNil = false;
    st.ActiveID = "s1";
    ASSERT_TRUE(app::saveStateEncrypted(dir, st).ok());

    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus-here")},
         .outputPath = home.file("client.log")});
    ASSERT_TRUE(c.ok());
    client.emplace(std::move(*c));
    ASSERT_TRUE(testkit::waitFor([&] {
      if (!home.exists(".tolvo-vpn-client/api_token")) return false;
      token = home.read(".tolvo-vpn-client/api_token");
      if (!token.empty() && token.back() == '\n') token.pop_back();
      httplib::Client c("127.0.0.1", 17888);
      auto r = c.Get("/assets/logo.png");
      return r && r->status == 200;
    }));
    auth = {{"X-TOLVO-Token", token}};
    api.set_read_timeout(120, 0);
  }
  void TearDown() override {
    if (client && client->running()) {
      client->signal(SIGTERM);
      EXPECT_EQ(client->wait(15'000), 0);
    }
  }
  // A request of its own connection, for requests that run beside others.
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", 17888);
    c.set_read_timeout(120, 0);
    return c.Post(path.c_str(), auth, body, "application/json");
  }
  std::string status() {
    auto s = api.Get("/api/state", auth);
    if (!s || s->status != 200) return "";
    return nlohmann::json::parse(s->body)["status"];
  }

  testkit::TempHome home;
  testkit::LoopbackInternet net{home.file("net")};
  testkit::AcceptingListener server;
  fakes::FakeXrayControl core{home.file("core-control")};
  const std::string exe = fakes::installFakeXray(home.path());
  app::Sub sub;
  std::optional<base::Child> client;
  std::string token;
  httplib::Headers auth;
  httplib::Client api{"127.0.0.1", 17888};
};

TEST_F(ClientConnect, ConnectCarriesTrafficShowsItDisconnectsAndQuits) {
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
  EXPECT_TRUE(testkit::waitFor([&] { return fakes::coresRunning(exe).empty(); }));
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
  client.reset();
  EXPECT_TRUE(fakes::coresRunning(exe).empty());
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

// A disconnect answers at once, also while a connect waits for its core to listen: that connect
// ends as cut short, not as failed, even when the next connect is already asked for, and the next
// one does not wait out the first one's confirmation.
TEST_F(ClientConnect, AConnectCutByADisconnectEndsAsDisconnected) {
  core.set("skip_inbound", "socks\n");  // the first core never listens on 10808
  auto first = std::async(std::launch::async, [&] { return post("/api/connect", R"({"fastest":false})"); });
  ASSERT_TRUE(testkit::waitFor([&] { return core.tunnelRuns().size() == 1; }));
  core.set("skip_inbound", "");

  auto r = post("/api/disconnect", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  auto next = std::async(std::launch::async, [&] { return post("/api/connect", R"({"fastest":false})"); });

  auto cut = first.get();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200) << cut->body;
  EXPECT_EQ(cut->body, "{\"ok\":true,\"status\":\"Отключено\"}\n");
  auto connected = next.get();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->body, "{\"ok\":true,\"status\":\"Подключено · Стенд · весь трафик · proxy-all\"}\n");
  EXPECT_EQ(status(), "Подключено · Стенд · весь трафик · proxy-all");
  EXPECT_EQ(core.tunnelRuns().size(), 2u);
}

}  // namespace
}  // namespace tolvo
