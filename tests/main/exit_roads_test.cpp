// The ways out of the running client: whatever a connect or a probe is doing when the client is
// told to end, no core, no probe file and no system proxy outlives it. Each test runs in a network
// namespace of its own, with the stand-in service at a panel address on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "app/engine_settings.h"
#include "base/json.h"
#include "base/ports.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "service_client.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class ExitRoads : public ServiceClientTest {
 protected:
  static constexpr const char* kPath = "/sub/user/exit";

  void SetUp() override {
    ServiceClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The real gsettings, which, while the file HOLD exists, holds up the one that switches the
    // proxy off once it has done so (as the way out does), and says so in ENTERED. The client gives
    // a gsettings 5 s, so the hold lasts 4 s at most.
    const std::string real = base::lookPath("gsettings");
    ASSERT_FALSE(real.empty());
    bin.script("gsettings", "'" + real + "' \"$@\"\nrc=$?\n" +
                                "if [ \"$*\" = 'set org.gnome.system.proxy mode none' ] && [ -e '" + hold() +
                                "' ]; then\n  : > '" + home.file("ENTERED") + "'\n  n=0\n  while [ -e '" +
                                hold() +
                                "' ] && [ $n -lt 400 ]; do sleep 0.01; n=$((n+1)); done\nfi\nexit $rc\n");
  }

  std::string hold() const { return home.file("HOLD"); }
  std::string gsettings(const std::string& key) {
    auto r = base::runProgram(
        {"gsettings", "get", "org.gnome.system.proxy", key},
        {.extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config")}});
    return r.ok() ? base::trim(r->out) : "";
  }
  static std::string vless(int port) {
    return "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
           "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#Стенд";
  }
  // Files of the application folder whose names begin so.
  std::vector<std::string> filesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.file(kDir)))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
    return out;
  }

  fakes::FakeXrayControl core{home.file("core-control")};
  testkit::AcceptingListener server;
};

// A quit while a connect waits for its subscription: when the feed comes only after the way out
// has stopped the core and switched the proxy off, the connect gives up instead of starting a
// core that would hold the proxy ports after the client, or switching the proxy back on.
TEST_F(ExitRoads, AConnectInFlightAtQuitStartsNoCoreAndSwitchesNoProxyOn) {
  const std::string link = vless(server.port());
  writeState({{"subs",
               {{{"id", "s1"},
                 {"url", std::string("http://192.0.2.11") + kPath},
                 {"nodes", {link}},
                 {"active_raw", link}}}},
              {"active_id", "s1"},
              {"mode", "proxy"},
              {"routing_profile", "proxy-all"},
              {"sysproxy", true}});
  serve(kPath, {link}, "Старт");
  start();
  // The start-up's own refresh of the subscription has come and gone.
  ASSERT_TRUE(
      testkit::waitFor([&] { return state()["subs"][0]["label"] == "Старт"; }, std::chrono::seconds(60)));
  serve(kPath, {link}, "Старт", true);

  // The latency test finds the link alive and connects to it, fetching the feed first.
  auto ping = std::async(std::launch::async, [&] { return post("/api/ping", {{"fastest", true}}); });
  ASSERT_TRUE(testkit::waitFor([&] { return fake.held() > 0; }, std::chrono::seconds(60)));
  home.write("HOLD", "");
  auto quit = post("/api/quit", base::Json::object());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  ASSERT_TRUE(testkit::waitFor([&] { return home.exists("ENTERED"); }));
  fake.releaseHeld();
  // The connect has come to its end, one way or the other, while the client still runs.
  EXPECT_TRUE(ping.get());
  fs::remove(hold());
  EXPECT_EQ(client->wait(20'000), 0);

  EXPECT_TRUE(testkit::waitFor([&] { return fakes::coresRunning(exe).empty(); }));
  EXPECT_TRUE(core.tunnelRuns().empty());
  for (int port : {base::kSocksPort, base::kHttpProxyPort}) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    EXPECT_FALSE(c.Get("/")) << port;
  }
  EXPECT_EQ(gsettings("mode"), "'none'");
}

// Probe cores run on configuration files that hold the servers' secrets: both end with the client,
// whichever way it ends, not only at its next start.
TEST_F(ExitRoads, ProbeCoresAndTheirFilesEndWithTheClientOnEveryRoad) {
  // The probe hosts take the connection and never answer, so a smoke test holds for its time-outs.
  testkit::AcceptingListener silent;
  std::string targets;
  const app::ProbeTargets probe;
  for (const auto& url : probe.smokeURLs) {
    const size_t from = url.find("://") + 3;
    targets += url.substr(from, url.find('/', from) - from) +
               ":443 127.0.0.1:" + std::to_string(silent.port()) + "\n";
  }
  core.set("targets", targets);
  const std::string hy2 = "hy2://u:secret@127.0.0.1:" + std::to_string(server.port()) + "?sni=hy.example#h";
  writeState({{"subs", {{{"id", "s1"}, {"url", ""}, {"nodes", {hy2}}, {"active_raw", hy2}}}},
              {"active_id", "s1"},
              {"mode", "proxy"}});
  struct Road {
    const char* name;
    std::function<void()> leave;
  } roads[] = {
      {"quit", [&] { ASSERT_TRUE(post("/api/quit", base::Json::object())); }},
      {"termination signal", [&] { client->signal(SIGTERM); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    start();
    const size_t before = core.runs().size();
    // The latency test smoke-tests the Hysteria2 link through a probe core.
    auto ping = std::async(std::launch::async, [&] { return post("/api/ping", base::Json::object()); });
    int pid = 0;
    ASSERT_TRUE(testkit::waitFor(
        [&] {
          auto runs = core.runs();
          for (size_t i = before; i < runs.size(); ++i)
            if (runs[i]["argv"].size() > 3 &&
                runs[i]["argv"][3].get<std::string>().find("/xray-smoke-") != std::string::npos)
              pid = runs[i]["pid"];
          return pid != 0;
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(filesStarting("xray-smoke-").empty());
    road.leave();
    EXPECT_EQ(client->wait(20'000), 0);
    (void)ping.get();
    EXPECT_TRUE(testkit::waitFor([&] { return fakes::coresRunning(exe).empty(); }));
    EXPECT_TRUE(filesStarting("xray-smoke-").empty());
    EXPECT_TRUE(filesStarting("xray-probe-").empty());
  }
}

}  // namespace
}  // namespace tolvo
