/*
 * Tests the probes that start the core with a generated configuration and send HTTP requests
 * through its local inbound. The checks cover the configuration's shape, the private temporary
 * config file, the outcomes of the web probe and the smoke check against a loopback web, and
 * failures when the server or the core falls short. They also cover the longer wait for sidecars,
 * proxy variables in the environment, and a refused CONNECT. The fixture supplies a, home, core,
 * whose runs record each core start, and net, which records each request it receives. Most tests
 * check that no xray- file stays in a.dir and that no core process is left.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/engine_fixture.h"
#include "kit/connect_proxy.h"
#include "links/share_link.h"
#include "links/xray_config.h"

namespace tolvo::engine {
namespace {

namespace fs = std::filesystem;
using testkit::AcceptingListener;
using testkit::LoopbackInternet;

// On a bad link this fails the current test yet returns an empty Node, so the test goes on instead
// of crashing.
links::Node node(const std::string& raw) {
  auto n = links::parseEndpoint(raw);
  EXPECT_TRUE(n.ok()) << raw;
  return n.ok() ? *n : links::Node{};
}

const std::string kUser = "11111111-2222-3333-4444-555555555555";

using ProbeConfig = EngineTest;

// The configurations also pass the stand-in core's strict check of the real core's fields.
TEST_F(ProbeConfig, HoldsOnlyTheProbeInboundAndTheServerUnderTest) {
  struct Case {
    std::string raw;
    bool inlineFragment;
  } cases[] = {
      {"vless://" + kUser +
           "@srv.example:443?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab&flow=xtls-rprx-vision#r",
       false},
      {"vless://" + kUser + "@cdn.example:443?type=xhttp&security=tls&sni=cdn.example#t", true},
      {"hy2://u:pw@hy.example:443?sni=hy.example#h", false},
      {awg("wg.example:51820"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const links::Node n = node(c.raw);
    const base::Json cfg = probeXrayConfig(40123, n);
    std::vector<std::string> keys;
    // The keys are collected in iteration order, so the expectation also pins the order of the
    // four keys.
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "inbounds", "outbounds", "routing"}));
    EXPECT_EQ(cfg["log"], (base::Json{{"loglevel", "none"}}));
    EXPECT_EQ(cfg["inbounds"], base::Json::parse(R"([{"tag":"http-probe","listen":"127.0.0.1","port":40123,
                                                      "protocol":"http"}])"));
    // Two outbounds: the proxy under test, then a direct freedom outbound; routing sends all TCP
    // and UDP to the proxy.
    ASSERT_EQ(cfg["outbounds"].size(), 2u);
    EXPECT_EQ(cfg["outbounds"][1], base::Json::parse(R"({"protocol":"freedom","tag":"direct"})"));
    EXPECT_EQ(cfg["routing"], base::Json::parse(R"({"domainStrategy":"AsIs","rules":[{"type":"field",
                                                   "network":"tcp,udp","outboundTag":"proxy"}]})"));
    const base::Json& proxy = cfg["outbounds"][0];
    EXPECT_EQ(proxy["tag"], "proxy");
    const std::string transport = links::nodeTransport(n);
    // hy2 and awg outbounds must equal exactly what the links builders produce; VLESS outbounds
    // are checked field by field.
    if (transport == "hy2") {
      EXPECT_EQ(proxy, links::xrayOutboundHy2(n));
    } else if (transport == "awg") {
      EXPECT_EQ(proxy, links::xrayOutboundAwg(n));
    } else {
      const base::Json& user = proxy["settings"]["vnext"][0]["users"][0];
      EXPECT_FALSE(user.contains("level"));
      EXPECT_TRUE(user.contains("flow"));
      const base::Json& sockopt = proxy["streamSettings"]["sockopt"];
      EXPECT_FALSE(sockopt.contains("dialerProxy"));
      // Only the case marked inlineFragment, the xhttp link over TLS, carries a fragment setting.
      EXPECT_EQ(sockopt.contains("fragment"), c.inlineFragment);
      if (c.inlineFragment) {
        EXPECT_EQ(sockopt["fragment"], base::Json::parse(R"({"packets":"tlshello","length":"50-100",
                                                             "interval":"10-20"})"));
      }
    }
    const std::string file = home.file("probe-check.json");
    ASSERT_TRUE(base::writeFileAtomic(file, base::dumpJSON(cfg, -1), 0600).ok());
    // The written config is run with the core's -test flag and must exit with 0.
    auto r = base::runProgram({fakes::fakeXrayBinary(), "run", "-test", "-c", file});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
  }
}

class Probe : public EngineTest {
 protected:
  // The probe files left in the application folder.
  std::vector<std::string> probeFiles() {
    std::vector<std::string> out;
    // A folder that was never made holds no probe files.
    if (!fs::exists(a.dir)) return out;
    for (const auto& e : fs::directory_iterator(a.dir))
      if (e.path().filename().string().rfind("xray-", 0) == 0) out.push_back(e.path().filename());
    return out;
  }
  // Every probe core has been killed and reaped.
  void expectNoCoreLeft() {
    // kill with signal 0 only checks the pid and succeeds for a zombie too, so a failure means the
    // core was both killed and reaped.
    for (const auto& r : core.runs()) EXPECT_NE(::kill(r["pid"].get<int>(), 0), 0) << r.dump();
  }
};

TEST_F(Probe, TheCoreSeesAPrivateValidConfigurationThatIsGoneAfterwards) {
  AcceptingListener server;
  ASSERT_TRUE(base::ensureDir(a.dir, 0700).ok());
  // With a zero umask, the file's mode is exactly what the code requests, so a mode wider than
  // 0600 would not be hidden.
  const mode_t old = ::umask(0);
  const int64_t ms = tunnelSmokeMs(a, node(vless(server.port())));
  ::umask(old);
  EXPECT_GE(ms, 1);
  auto runs = core.runs();
  // One probe gives one core start, with only run, -c and the config path as arguments.
  ASSERT_EQ(runs.size(), 1u);
  const auto argv = runs[0]["argv"];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], links::xrayPath(a.dir));
  EXPECT_EQ(argv[1], "run");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_TRUE(std::regex_match(argv[3].get<std::string>(), std::regex(a.dir + "/xray-smoke-[0-9]+\\.json")))
      << argv[3];
  EXPECT_EQ(runs[0]["config_mode"], 0600);
  EXPECT_EQ(runs[0]["asset"], links::xrayDir(a.dir));
  EXPECT_TRUE(probeFiles().empty());
  expectNoCoreLeft();
}

TEST_F(Probe, OutcomesThroughALiveServer) {
  a.timings.webProbeRequestMs = 4000;  // room for a real answer on a loaded machine; ends the hang
  struct Case {
    const char* path;
    bool passes;
  } cases[] = {
      {"/204", true}, {"/200", true}, {"/301", true}, {"/large", true}, {"/500", false}, {"/hang", false},
  };
  AcceptingListener server;
  // Answers 204, 200 and 301 and a large body pass; 500, and a hang that outlasts
  // webProbeRequestMs, give -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    a.probeTargets.webProbeURL = LoopbackInternet::url(LoopbackInternet::kWebHost, c.path);
    const int64_t ms = youtubeProbeMs(a, node(vless(server.port())));
    if (c.passes) {
      EXPECT_GE(ms, 1);
    } else {
      EXPECT_EQ(ms, -1);
    }
    EXPECT_TRUE(probeFiles().empty());
  }
  auto seen = net.seen();
  // One request per case, none repeated.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) EXPECT_EQ(s.userAgent, "Mozilla/5.0 (X11; Linux x86_64) TOLVO-VPN/2.5.115");
  for (const auto& s : seen) EXPECT_NE(s.path, "/elsewhere");  // a redirect is an answer, not followed
  expectNoCoreLeft();
}

TEST_F(Probe, ADeadServerOrACoreWithoutItsPortFails) {
  a.timings = testkit::scaledTimings(0.2);  // the port wait is what a core without its port costs
  AcceptingListener server;
  struct Case {
    const char* name;
    std::string raw;
    const char* control;
    const char* value;
  } cases[] = {
      {"server gone", vless(testkit::unusedLoopbackPort()), nullptr, nullptr},
      {"core exits at once", vless(server.port()), "exit_after_ms", "0"},
      {"port never opens", vless(server.port()), "listen_delay_ms", "60000"},
      {"a node the core would refuse", vless(server.port(), kUser, "&flow=bogus"), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's control files are removed first, so each case starts with a core that
    // behaves normally.
    for (const char* f : {"exit_after_ms", "listen_delay_ms"}) fs::remove(core.dir() + "/" + f);
    if (c.control) core.set(c.control, c.value);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tunnelSmokeMs(a, node(c.raw)), -1);
    // The port-never-opens case must wait out the full probePortWaitMs before it gives up.
    if (std::string(c.name) == "port never opens") {
      EXPECT_GE(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(a.timings.probePortWaitMs));
    }
    EXPECT_TRUE(probeFiles().empty());
  }
  expectNoCoreLeft();
  // No case got as far as sending a request.
  EXPECT_TRUE(net.seen().empty());
}

TEST_F(Probe, SmokeTriesItsURLsInOrderAndCountsTheFailedOnes) {
  a.timings.smokeRequestMs = 3000;
  // Going by the checks below, the three smoke URLs land on the web host and then on the two check
  // hosts.
  a.probeTargets = net.targets("/204", {"/hang", "/500", "/204"});
  AcceptingListener server;
  const int64_t ms = tunnelSmokeMs(a, node(vless(server.port())));
  EXPECT_GE(ms, 3000);  // the time runs from the first request, through the one that hung
  auto seen = net.seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::pair<std::string, std::string> want[] = {{LoopbackInternet::kWebHost, "/hang"},
                                                      {LoopbackInternet::kCheckHost1, "/500"},
                                                      {LoopbackInternet::kCheckHost2, "/204"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].host, want[i].first);
    EXPECT_EQ(seen[i].path, want[i].second);
    EXPECT_EQ(seen[i].userAgent, "Mozilla/5.0 TOLVO-VPN-smoke/2.5.115");
  }

  // With no URL giving a good answer, the smoke check fails.
  a.probeTargets = net.targets("/204", {"/500", "/hang", "/500"});
  EXPECT_EQ(tunnelSmokeMs(a, node(vless(server.port()))), -1);
  EXPECT_TRUE(probeFiles().empty());
}

TEST_F(Probe, SidecarsWaitLongerForAnAnswer) {
  a.timings.webProbeRequestMs = 200;
  a.timings.webProbeSidecarRequestMs = 5000;
  a.probeTargets.webProbeURL = LoopbackInternet::url(LoopbackInternet::kWebHost, "/hang");
  AcceptingListener server;
  struct Case {
    std::string raw;
    bool sidecar;
  } cases[] = {{vless(server.port()), false}, {hy2(server.port()), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto start = std::chrono::steady_clock::now();
    // Both requests hang; the VLESS probe gives up on its 200 ms budget, the hy2 sidecar only
    // after the 5000 ms one.
    EXPECT_EQ(youtubeProbeMs(a, node(c.raw)), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.sidecar) {
      EXPECT_GE(took, std::chrono::milliseconds(5000));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(5000));
    }
  }
}

TEST_F(Probe, ProxyVariablesOfTheEnvironmentAreIgnored) {
  AcceptingListener server;
  // An unused port, so a request that went through these proxies would fail.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(v, nowhere.c_str(), 1);
  for (const char* v : {"no_proxy", "NO_PROXY"}) ::setenv(v, "*", 1);
  const int64_t ms = youtubeProbeMs(a, node(vless(server.port())));
  // The variables are removed right after the call, so later tests run without them.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
  EXPECT_GE(ms, 1);
  // The request reached the loopback web directly.
  EXPECT_EQ(net.seen().size(), 1u);
}

// Through a proxy that refuses the tunnel with 502 the request fails; the same proxy with the
// target mapped passes, so the refusal is what made the difference.
TEST_F(Probe, ARefusedConnectIsAFailedRequest) {
  const ProbeRequests req{.urls = {LoopbackInternet::url(LoopbackInternet::kWebHost, "/204")},
                          .userAgent = "t",
                          .maxBody = 16,
                          .timeoutMs = 5000,
                          .caFile = net.caFile()};
  // Both proxies take this port in turn; the refusing one leaves its scope before the mapped one
  // opens.
  const int port = testkit::unusedLoopbackPort();
  {
    testkit::ConnectProxy refusing(port, {});
    EXPECT_EQ(probeThroughProxyMs(port, req), -1);
    EXPECT_TRUE(net.seen().empty());
  }
  std::string tls;
  // The text after the first space of the web host's line is the address that the mapped proxy
  // forwards the host's port 443 to.
  for (const auto& line : base::split(net.coreTargets(), '\n'))
    if (line.rfind(LoopbackInternet::kWebHost, 0) == 0) tls = line.substr(line.find(' ') + 1);
  testkit::ConnectProxy mapped(port, {{std::string(LoopbackInternet::kWebHost) + ":443", tls}});
  EXPECT_GE(probeThroughProxyMs(port, req), 1);
}

TEST(ProbeFile, IsNewPrivateAndLeavesNothingOnAnError) {
  testkit::TempHome home;
  const mode_t old = ::umask(0);
  // Two writes with the same prefix must get different names.
  auto first = writeProbeConfig(home.path(), "xray-probe", "{\"secret\":1}");
  auto second = writeProbeConfig(home.path(), "xray-probe", "{}");
  ::umask(old);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(*first, std::regex(home.path() + "/xray-probe-[0-9]+\\.json")));
  struct stat sb {};
  ASSERT_EQ(::stat(first->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(home.read(first->substr(home.path().size() + 1)), "{\"secret\":1}");

  // A folder that does not exist gives an error.
  EXPECT_FALSE(writeProbeConfig(home.file("missing"), "xray-smoke", "{}").ok());

  // A write cut short (here by a file-size limit) leaves no partial file behind.
  fs::create_directories(home.file("small"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored, so a write past the limit returns an error instead of ending the test
  // process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // An 8-byte limit against 4096 bytes of content cuts the write short.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = writeProbeConfig(home.file("small"), "xray-smoke", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(cut.ok());
  // The folder stays empty, so the partial file was removed.
  EXPECT_TRUE(fs::is_empty(home.file("small")));
}

}  // namespace
}  // namespace tolvo::engine
