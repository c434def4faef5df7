// The running client connects by itself at start-up and filters its links on request, with the
// stand-in core and a loopback copy of the probe hosts. Each test runs in namespaces of its own:
// the probe hosts' certificate authority is mounted into the system's trust roots there only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/probe_hosts.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {
namespace {

using Json = nlohmann::json;

class ClientFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOLVO_HOSTNS")) GTEST_SKIP() << "needs namespaces of its own";
    probeHosts = std::make_unique<testkit::ClientProbeHosts>(home.path());
    if (HasFatalFailure()) return;
    core.set("targets", probeHosts->coreTargets());

    const std::string xray = fakes::installFakeXray(home.path());
    auto caps = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", xray});
    ASSERT_TRUE(caps.ok() && caps->exitCode == 0);
  }
  void TearDown() override {
    if (client) {
      client->signal(SIGTERM);
      EXPECT_EQ(client->wait(15'000), 0);
    }
  }

  // Three links: two whose servers accept, one whose server is gone. auto_connect is on.
  void writeState() {
    for (int port : {first.port(), second.port(), gonePort}) {
      feed.push_back("vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
                     "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#n" + std::to_string(port));
    }
    Json st = {{"subs", {{{"id", "s1"}, {"url", ""}, {"nodes", feed}, {"active_raw", feed[1]}}}},
               {"active_id", "s1"},
               {"mode", "proxy"},
               {"routing_profile", "proxy-all"},
               {"auto_connect", true}};
    home.write(".tolvo-vpn-client/state.json", st.dump(), 0600);
  }
  void start() {
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus")},
         .outputPath = home.file("client.log")});
    ASSERT_TRUE(c.ok());
    client.emplace(std::move(*c));
  }
  httplib::Result call(const std::string& method, const std::string& path) {
    if (!home.exists(".tolvo-vpn-client/api_token"))
      return httplib::Result{nullptr, httplib::Error::Connection};
    std::string token = home.read(".tolvo-vpn-client/api_token");
    token.pop_back();
    httplib::Client c("127.0.0.1", 17888);
    c.set_read_timeout(60, 0);
    const httplib::Headers h{{"X-TOLVO-Token", token}};
    return method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, "", "application/json");
  }
  Json state() {
    auto r = call("GET", "/api/state");
    if (!r || r->status != 200) return Json();
    return Json::parse(r->body, nullptr, false);
  }
  testkit::TempHome home;
  fakes::FakeXrayControl core{home.file("core-control")};
  std::unique_ptr<testkit::ClientProbeHosts> probeHosts;
  testkit::AcceptingListener first, second;
  testkit::RefusingPort gone;
  const int gonePort = gone.port();
  std::vector<std::string> feed;
  std::optional<base::Child> client;
};

TEST_F(ClientFilter, AutoConnectsThenFiltersWithoutDroppingTheTunnel) {
  writeState();
  start();
  Json st;
  ASSERT_TRUE(testkit::waitFor([&] { return (st = state()).is_object() && st.value("running", false); },
                               std::chrono::seconds(90)))
      << st.dump() << home.read("client.log");
  // The start-up's choice went through the filter: the gone server is not in the pool.
  const Json& sub = st["subs"][0];
  EXPECT_EQ(sub["filtered"].size(), 2u) << sub.dump();
  EXPECT_NE(sub["active_raw"], feed[2]);
  const std::string connected = sub["active_raw"];
  // The state counts the tunnel as up from the core's spawn; the stand-in records its run only
  // once it has read its configuration, which on a loaded machine comes later.
  ASSERT_TRUE(testkit::waitFor([&] { return !core.tunnelRuns().empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(core.tunnelRuns().size(), 1u);
  // Its web probes reached the page through probe cores, not a best guess.
  const int pageLoads = probeHosts->count("/");
  EXPECT_GE(pageLoads, 2);

  auto r = call("POST", "/api/filter");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json body = Json::parse(r->body);
  EXPECT_EQ(body["kept"], 2);
  EXPECT_EQ(body["dropped"], 1);
  EXPECT_EQ(body["reconnected"], false);
  EXPECT_EQ(body["selected"], connected);
  EXPECT_EQ(body["status"], "Рабочих: 2 · временно не отвечают 1 · VPN без обрыва");
  EXPECT_EQ(core.tunnelRuns().size(), 1u);
  EXPECT_GE(probeHosts->count("/"), pageLoads + 2);
  st = state();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["status"], "Рабочих: 2 · временно не отвечают 1 · VPN без обрыва");
}

TEST_F(ClientFilter, AFailedAutoConnectStaysWantedAndTheFilterReconnects) {
  core.set("skip_inbound", "http\n");  // the tunnel's HTTP proxy never opens: the connect fails
  writeState();
  start();
  Json st;
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        st = state();
        return st.is_object() && st.value("status", "").starts_with("Автоподключение: ");
      },
      std::chrono::seconds(90)))
      << st.dump() << home.read("client.log");
  EXPECT_EQ(st["running"], false);

  core.set("skip_inbound", "");
  auto r = call("POST", "/api/filter");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json body = Json::parse(r->body);
  EXPECT_EQ(body["reconnected"], true);
  EXPECT_EQ(body["status"], "Рабочих: 2 · временно не отвечают 1 · смена ключа");
  st = state();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(core.tunnelRuns().size(), 2u);
}

}  // namespace
}  // namespace tolvo
