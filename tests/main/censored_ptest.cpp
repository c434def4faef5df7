// The real client on a network that blocks the way censors do (kit/censored_net): the service's
// panel addresses drop every packet, hosts refuse or answer only on some ports, the resolver lies,
// and one host is reachable only through the tunnel. Each case goes through the client binary and
// its control API, and holds its time to the model of the fetch: dials of 8 s, races of 16 s with
// four fetches at a time. As root in namespaces of its own (kit/hostns-run).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/sealed_state.h"
#include "app/state.h"
#include "base/json.h"
#include "base/ports.h"
#include "base/process.h"
#include "client_api.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/censored_net.h"
#include "kit/connect_proxy.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::SubReply;
using Clock = std::chrono::steady_clock;

// The fetch's own model of time.
constexpr double kDialS = 8;   // a dial whose packets vanish
constexpr double kRaceS = 16;  // one race's deadline
constexpr double kSlackS = 5;  // a loaded machine's share on top
constexpr const char* kPanel1 = "192.0.2.11";
constexpr const char* kPanel2 = "192.0.2.12";
constexpr const char* kPanel3 = "198.51.100.13";
constexpr uid_t kNobody = 65534;

std::string vless(const std::string& host, int port, const std::string& name) {
  return "vless://11111111-2222-3333-4444-555555555555@" + host + ":" + std::to_string(port) +
         "?security=reality&pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#" + name;
}

std::string body(const std::vector<std::string>& links) {
  std::string b;
  for (const auto& l : links) b += l + "\n";
  return b;
}

// A measured span, shown beside the model it is held to.
struct Span {
  std::string name;
  Clock::time_point start = Clock::now();
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  // Ends the span: it took no longer than the model allows (and, when given, at least as long as
  // the dials it must have waited for).
  ::testing::AssertionResult within(double modelS, double atLeastS = 0) const {
    const double s = seconds();
    std::cout << "[ model ] " << name << ": " << s << " s measured, model " << modelS << " s\n";
    ::testing::Test::RecordProperty(name, std::to_string(s) + " s of " + std::to_string(modelS) + " s");
    if (s > modelS + kSlackS) return ::testing::AssertionFailure() << name << " took " << s << " s";
    if (s < atLeastS - 1) return ::testing::AssertionFailure() << name << " took only " << s << " s";
    return ::testing::AssertionSuccess();
  }
};

class CensoredClient : public ::testing::Test {
 protected:
  static constexpr const char* kDir = ".tolvo-vpn-client/";

  void SetUp() override {
    if (!testkit::CensoredNet::available()) GTEST_SKIP() << "needs root namespaces";
    net.emplace(home.file("net"));
    // The panels drop every packet; only panel 4 is never tried by the fetch.
    for (const char* p : {kPanel1, kPanel2, kPanel3}) {
      net->host(p);
      net->block(p);
    }
    net->trustOnly(fake.caFile());
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
    bin.hide("notify-send");
    exe = fakes::installFakeXray(home.path());
    auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", exe});
    ASSERT_TRUE(r.ok() && r->exitCode == 0);
  }
  void TearDown() override {
    if (client) {
      client->signal(SIGTERM);
      if (!client->wait(15'000)) client->kill();
    }
  }

  // Starts the client, as root or, with asUser, as the unprivileged user that owns the HOME.
  void start(bool asUser = false) {
    std::vector<std::string> argv = {TOLVO_BINARY_DIR "/tolvo-vpn"};
    if (asUser) {
      for (const auto& e : fs::recursive_directory_iterator(home.path()))
        (void)::lchown(e.path().c_str(), kNobody, kNobody);
      ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
      // A change of owner drops file capabilities: the core gets its grant again.
      auto caps = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", exe});
      ASSERT_TRUE(caps.ok() && caps->exitCode == 0);
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    auto c = base::Child::spawn(
        {.argv = argv,
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus-here")},
         .outputPath = home.file("client.log")});
    ASSERT_TRUE(c.ok());
    client.emplace(std::move(c.value()));
    ASSERT_TRUE(testkit::waitFor([&] { return state().is_object(); }, std::chrono::seconds(60)));
  }
  // One stored subscription, the active one, with the chosen link when there is one.
  static app::State oneSubState(const std::string& url, const std::string& link = "") {
    app::State st = app::defaultState();
    app::Sub sub;
    sub.ID = "s1";
    sub.URL = url;
    if (!link.empty()) sub.Nodes = {link};
    sub.ActiveRaw = link;
    st.Subs = {sub};
    st.SubsNil = false;
    st.ActiveID = "s1";
    return st;
  }
  void writeState(const app::State& st) {
    const std::string dir = home.file(".tolvo-vpn-client");
    ASSERT_TRUE(app::ensureAppDir(dir).ok());
    ASSERT_TRUE(app::saveStateEncrypted(dir, st).ok());
  }
  std::string token() { return api.token(); }
  base::Json state() { return api.state(); }
  // A fetch through every road of a censored network may take minutes.
  httplib::Result post(const std::string& path, const base::Json& b) { return api.post(path, b, 240); }
  base::Json activeSub() {
    const base::Json st = state();
    for (const auto& s : st["subs"])
      if (s["id"] == st["active_id"]) return s;
    return {};
  }

  testkit::TempHome home;
  ClientApi api{home};
  testkit::FakeBin bin;
  FakeService fake{true};
  std::optional<testkit::CensoredNet> net;
  std::string exe;
  std::optional<base::Child> client;
};

// An https subscription URL whose host refuses 443 but serves plain http on 8088, with every panel
// black-holed: the three panels of the https race hold their slots for one dial, the four panel
// forms that come first in the other race for one more, and then the host's own 8088 answers.
TEST_F(CensoredClient, ARefusedHttpsHostIsReachedOnItsPlainPortPastBlackHoledPanels) {
  net->host("203.0.113.20");
  const std::vector<std::string> feed = {vless("a.example", 443, "a"), vless("b.example", 443, "b")};
  fake.listenAt("203.0.113.20:8088", "203.0.113.20", 8088);
  fake.setSubscription("/sub/user/R1", SubReply{.headers = {{"profile-title", "Обход"}}, .body = body(feed)});
  start();

  Span add{"add: https refused, plain 8088 behind four black-holed panel forms"};
  auto r = post("/api/add", {{"url", "https://203.0.113.20/sub/user/R1"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // One dial for the https race, one for the first four forms of the other race.
  EXPECT_TRUE(add.within(2 * kDialS, 2 * kDialS));
  const base::Json sub = activeSub();
  EXPECT_EQ(sub["nodes"], base::Json(feed));
  EXPECT_EQ(sub["url"], "http://203.0.113.20:8088/sub/user/R1");
}

// A mirror the service named in x-tolvo-mirrors is the only way in once the subscription's own
// host goes dark: it comes fifth in the https race, so it gets its slot after one dial.
TEST_F(CensoredClient, AMirrorTheServiceNamedIsTheOnlyWayIn) {
  net->host("203.0.113.30");
  net->host("203.0.113.31");
  fake.listenAt("203.0.113.30:443", "203.0.113.30", 443, FakeService::Tls::Trusted);
  fake.listenAt("203.0.113.31:8443", "203.0.113.31", 8443, FakeService::Tls::Trusted);
  const std::vector<std::string> first = {vless("a.example", 443, "a")};
  const std::vector<std::string> fresh = {vless("m.example", 443, "m"), vless("n.example", 443, "n")};
  fake.setSubscription("/sub/user/M1",
                       SubReply{.headers = {{"x-tolvo-mirrors", "https://203.0.113.31:8443/sub/user/M1"}},
                                .body = body(first)},
                       "203.0.113.30:443");
  fake.setSubscription("/sub/user/M1", SubReply{.body = body(fresh)}, "203.0.113.31:8443");
  // Stored before the start, so that the start-up refresh always comes, and comes while the own
  // host still answers: one that came after the block would hold the subscription through its race.
  writeState(oneSubState("https://203.0.113.30/sub/user/M1"));
  start();
  ASSERT_TRUE(
      testkit::waitFor([&] { return activeSub()["nodes"] == base::Json(first); }, std::chrono::seconds(60)));
  // A refresh of the test's own that gets through is one that the start-up refresh no longer holds off.
  httplib::Result r{nullptr, httplib::Error::Connection};
  ASSERT_TRUE(testkit::waitFor([&] {
    r = post("/api/refresh", base::Json::object());
    return r && r->status == 200;
  }));

  net->block("203.0.113.30");
  Span refresh{"refresh: the own host black-holed, a mirror from x-tolvo-mirrors fifth in the https race"};
  r = post("/api/refresh", base::Json::object());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(refresh.within(kDialS, kDialS));
  EXPECT_EQ(activeSub()["nodes"], base::Json(fresh));
}

// The last good address of a subscription is a candidate of every fetch of it: the start-up
// refresh gets the links there while the stored host is dark, and the connect's own refetch then
// goes straight to it.
TEST_F(CensoredClient, TheLastGoodAddressServesTheStartUpRefreshAndTheConnectsRefetch) {
  net->host("203.0.113.40");
  net->block("203.0.113.40");
  net->host("203.0.113.41");
  fake.listenAt("203.0.113.41:443", "203.0.113.41", 443, FakeService::Tls::Trusted);
  testkit::AcceptingListener server;  // the stand-in links' server: the tunnel comes up through it
  fakes::FakeXrayControl core{home.file("core-control")};
  core.set("tun_needs_caps", "");
  const std::string link = vless("127.0.0.1", server.port(), "old");
  const std::vector<std::string> fresh = {vless("127.0.0.1", server.port(), "fresh")};
  const std::vector<std::string> later = {vless("127.0.0.1", server.port(), "later")};
  fake.setSubscription("/sub/user/L1", SubReply{.body = body(fresh)});
  app::State st = oneSubState("https://203.0.113.40/sub/user/L1", link);
  st.LastGoodSubURL = "https://203.0.113.41/sub/user/L1";
  writeState(st);

  start();
  // Counted from the first answer of the control API: how long a loaded machine takes to start the
  // process is no part of the fetch.
  Span startup{
      "start-up refresh: the stored host black-holed, the last good address second in the https race"};
  ASSERT_TRUE(
      testkit::waitFor([&] { return activeSub()["nodes"] == base::Json(fresh); }, std::chrono::seconds(60)));
  EXPECT_TRUE(startup.within(kDialS + 1));  // the refresh starts 0.9 s after start-up

  // The address that answered became the subscription's own, so the connect's refetch waits for
  // no dial at all.
  EXPECT_EQ(activeSub()["url"], "https://203.0.113.41/sub/user/L1");
  fake.setSubscription("/sub/user/L1", SubReply{.body = body(later)});
  Span connect{"connect's refetch: the address that answered is now the subscription's own"};
  auto r = post("/api/connect", {{"fastest", false}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(connect.within(0));
  EXPECT_EQ(activeSub()["nodes"], base::Json(later));
  EXPECT_EQ(state()["connected"], later.front());
  r = post("/api/disconnect", base::Json::object());
  ASSERT_TRUE(r);
}

// The resolver answers the service domain with an address that drops packets: the subscription on
// that domain still comes, from panel 3's plain port, once the dials into the trap have ended.
TEST_F(CensoredClient, AServiceDomainTheResolverSendsIntoABlackHole) {
  const std::string domain = base::builtinEndpoints().domain;
  net->host("203.0.113.99");
  net->block("203.0.113.99");
  net->resolve(domain, "203.0.113.99");
  net->unblock(kPanel3);  // refuses 80 and 8444, serves 8088
  const std::vector<std::string> feed = {vless("d.example", 443, "d")};
  fake.listenAt(std::string(kPanel3) + ":8088", kPanel3, 8088);
  fake.setSubscription("/sub/user/D1", SubReply{.body = body(feed)});
  start();

  Span add{
      "add: the service domain resolved into a black hole, panel 3's 8088 in the other race's second wave"};
  auto r = post("/api/add", {{"url", "https://" + domain + "/sub/user/D1"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(add.within(2 * kDialS, 2 * kDialS));
  EXPECT_EQ(activeSub()["url"], std::string("http://") + kPanel3 + ":8088/sub/user/D1");
  const auto got = fake.requestsTo("/sub/user/D1");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().host, domain);  // a panel answers as the service's own site
}

// A fresh install answers a one-key code from the service's built-in origins: the first two are
// black-holed and cost one dial each; the third answers, and is tried first from then on, until
// three failures in a row there hand the lead to the origin that answered instead.
TEST_F(CensoredClient, AOneKeyCodeOnAFreshInstallPastBlackHoledOrigins) {
  const std::string secret = "s3cr3t-0123456789";
  const std::string p1 = std::string(kPanel1) + ":8444", p3 = std::string(kPanel3) + ":8444";
  net->unblock(kPanel3);
  for (const char* p : {kPanel1, kPanel3})
    fake.listenAt(std::string(p) + ":8444", p, 8444, FakeService::Tls::Pinned);
  const std::vector<std::string> feed = {vless("k.example", 443, "k")};
  fake.setOneKeyAccount({.code = "TOLVO-AB-CD:" + secret, .config = {{"configuration", {{"lines", feed}}}}});
  start();
  auto activations = [&] {
    std::vector<std::string> out;
    for (const auto& q : fake.requestsTo("/v1/auth/activate")) out.push_back(q.endpoint);
    return out;
  };
  auto login = [&](const std::string& code) { return post("/api/add", {{"url", code}}); };

  Span first{"one-key: two built-in origins black-holed, the third answers"};
  auto r = login("tolvo-ab__cd:" + secret);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(first.within(2 * kDialS, 2 * kDialS));
  EXPECT_EQ(activeSub()["nodes"], base::Json(feed));
  EXPECT_EQ(activations(), std::vector<std::string>{p3});

  Span again{"one-key: the origin that answered is tried first"};
  r = login("tolvo-ab__cd:" + secret);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(again.within(0));
  EXPECT_EQ(activations().size(), 2u);

  // Panel 3 now fails and panel 1 answers: three failures in a row there, and panel 1 leads.
  fake.setControlDown(p3, true);
  net->unblock(kPanel1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t before = activations().size();
    r = login("tolvo-ab__cd:" + secret);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto all = activations();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{p3, p1}));
  }
  const size_t before = activations().size();
  r = login("tolvo-ab__cd:" + secret);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(activations().size(), before + 1);
  EXPECT_EQ(activations().back(), p1);

  // The key id is upper-cased as text, Cyrillic included.
  fake.setOneKeyAccount({.code = "TOLVO-КЛЮЧ:" + secret, .config = {{"configuration", {{"lines", feed}}}}});
  r = login("tolvo-ключ:" + secret);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// A host that only the tunnel reaches, with the client run as a user of its own (so that its
// capability-granted core is closed to it, as on a desktop): the direct races fail in their
// model's time, then the add and the refresh get the subscription through the core's 10809.
TEST_F(CensoredClient, AHostOnlyTheTunnelReaches) {
  net->block("203.0.113.50");
  testkit::AcceptingListener server;
  const int port = fake.listenAt("203.0.113.50:8088", "127.0.0.1", 0);
  fakes::FakeXrayControl core{home.file("core-control")};
  core.set("targets", "203.0.113.50:8088 127.0.0.1:" + std::to_string(port) + "\n");
  const std::string link = vless("127.0.0.1", server.port(), "Туннель");
  const std::vector<std::string> feed = {vless("127.0.0.1", server.port(), "t1")};
  const std::vector<std::string> fresh = {vless("127.0.0.1", server.port(), "t2")};
  fake.setSubscription("/sub/user/T1", SubReply{.body = body(feed)});
  app::State st = app::defaultState();
  st.Mode = "proxy";
  st.AutoConnect = true;
  app::Sub sub;
  sub.ID = "s0";
  sub.Nodes = {link};
  sub.ActiveRaw = link;
  st.Subs = {sub};
  st.SubsNil = false;
  st.ActiveID = "s0";
  writeState(st);
  start(true);
  ASSERT_TRUE(testkit::waitFor([&] { return state()["running"] == true; }, std::chrono::seconds(60)))
      << state().dump();

  // Direct: the https race's three panel forms take one dial, the other race its whole deadline;
  // then through the proxy the https race fails as fast as the core gives up, and the URL answers.
  const double model = kDialS + kRaceS + kRaceS;
  Span add{"add through 10809: every direct road black-holed"};
  auto r = post("/api/add", {{"url", "http://203.0.113.50:8088/sub/user/T1"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(add.within(model, kDialS + kRaceS));
  EXPECT_EQ(activeSub()["nodes"], base::Json(feed));

  ASSERT_TRUE(testkit::waitFor([&] { return state()["running"] == true; }, std::chrono::seconds(120)));
  fake.setSubscription("/sub/user/T1", SubReply{.body = body(fresh)});
  Span refresh{"refresh through 10809: every direct road black-holed"};
  r = post("/api/refresh", base::Json::object());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(refresh.within(model, kDialS + kRaceS));
  EXPECT_EQ(activeSub()["nodes"], base::Json(fresh));
  for (const auto& q : fake.requestsTo("/sub/user/T1")) EXPECT_EQ(q.host, "203.0.113.50:8088");

  // A stranger (root, not the client's user) takes 10809 while our core runs without its HTTP
  // inbound: it would carry the fetch, yet hears nothing of the path or the device id.
  core.set("skip_inbound", "http\n");
  std::optional<testkit::ConnectProxy> stranger;
  const size_t runsBefore = core.tunnelRuns().size();
  std::thread taker([&] {
    if (!testkit::waitFor([&] { return core.tunnelRuns().size() > runsBefore; }, std::chrono::seconds(60)))
      return;
    testkit::waitFor(
        [&] {
          try {
            stranger.emplace(base::kHttpProxyPort,
                             std::map<std::string, std::string>{
                                 {"203.0.113.50:8088", "127.0.0.1:" + std::to_string(port)}});
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(5));
  });
  // A changed option restarts the tunnel in its mode.
  r = post("/api/options", {{"tls_fragment", !state()["tls_fragment"].get<bool>()}});
  taker.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(stranger.has_value());
  ASSERT_TRUE(testkit::waitFor([&] { return state()["running"] == true; }, std::chrono::seconds(30)));
  const size_t before = fake.requestsTo("/sub/user/T1").size();
  Span refused{"refresh with a stranger on 10809: the direct races only"};
  r = post("/api/refresh", base::Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_TRUE(refused.within(kDialS + kRaceS, kDialS + kRaceS));
  EXPECT_TRUE(stranger->requests().empty());
  EXPECT_EQ(fake.requestsTo("/sub/user/T1").size(), before);
}

}  // namespace
}  // namespace tolvo
