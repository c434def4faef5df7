// The real client binary as a new user meets it: a fresh HOME, the window and its tray icon, a
// subscription link from the clipboard, the filter over a feed of every link kind, a connect in
// proxy mode with the desktop proxy, a killed core, a dead server, TUN mode with the leak check on
// a veth pair standing for the physical network, the quit and a second start. Then the client is
// killed outright at three points and the next start must find whole files and connect again.
// Root only, in pid, mount and network namespaces of the test's own (kit/hostns-run).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/sealed_state.h"
#include "desktop/client_window.h"
#include "engine/link_fixtures.h"
#include "fakes/fake_service.h"
#include "kit/engine_harness.h"
#include "kit/probe_hosts.h"
#include "kit/test_server.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace fx = engine::fixtures;
using base::Json;
using std::chrono::seconds;
using testkit::waitFor;

constexpr const char* kSubURL = "http://192.0.2.11/sub/user/Acc1";
constexpr const char* kPage = "site.e2e.test";    // a web site the stand-in core leads to loopback
constexpr const char* kOutside = "198.51.100.7";  // an address beyond the physical network
constexpr const char* kOuter = "eth0";            // the veth end standing for the physical interface

std::string sh(const std::string& script) {
  auto r = base::runProgram({"sh", "-c", script}, {.timeoutMs = 30'000});
  EXPECT_TRUE(r.ok() && r->exitCode == 0) << script << ": " << (r.ok() ? r->out + r->err : r.error().text());
  return r.ok() ? r->out : "";
}

bool pidAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

uint64_t outerTxPackets() {
  std::ifstream f(std::string("/sys/class/net/") + kOuter + "/statistics/tx_packets");
  uint64_t n = 0;
  f >> n;
  return n;
}

// Datagrams and a TCP connect attempt from an ordinary program to the outside address.
std::string sendOutside() {
  std::string errors;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, kOutside, &to.sin_addr);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < 5; ++i)
    if (::sendto(u, "leak?", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      errors += std::strerror(errno);
  ::close(u);
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  to.sin_port = htons(80);
  (void)::connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::usleep(300'000);
  ::close(t);
  return errors;
}

class ClientE2E : public testkit::ClientWindow {
 protected:
  ClientE2E() { realNotifications = true; }

  void SetUp() override {
    ClientWindow::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // The physical network: a veth end with the default route; its gateway's address is known, so
    // every packet that takes the route is sent (and counted) at once.
    sh(std::string("ip link add ") + kOuter + " type veth peer name e2e-peer && " +
       "echo 1 > /proc/sys/net/ipv6/conf/" + kOuter + "/disable_ipv6 && " +
       "echo 1 > /proc/sys/net/ipv6/conf/e2e-peer/disable_ipv6 && " +  //
       "ip addr add 10.77.0.2/24 dev " + kOuter + " && ip link set " + kOuter + " up && " +
       "ip link set e2e-peer up && ip neigh replace 10.77.0.1 lladdr 02:00:00:00:00:01 dev " + kOuter +
       " nud permanent && ip route add default via 10.77.0.1 dev " + kOuter);
    sh("ip addr replace 192.0.2.11/32 dev lo");
    service.listenAt("192.0.2.11:80", "192.0.2.11", 80);
    service.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});

    probes = std::make_unique<testkit::ClientProbeHosts>(home.path());
    if (HasFatalFailure()) return;
    page.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("e2e-page", "text/plain");
    });
    page.start();
    core.set("targets", probes->coreTargets() + kPage + ":80 " + page.loopback() + "\n");
    buildFeed();
    std::string body;
    for (const auto& l : feed) body += l + "\n";
    service.setSubscription("/sub/user/Acc1", {.body = body});
  }

  // About thirty links of the four kinds; the working ones lead to listeners that accept, the
  // rest to ports that refuse.
  void buildFeed() {
    auto vless = [](int port, const std::string& name) {
      return fx::vless("11111111-2222-3333-4444-555555555555", "127.0.0.1", port,
                       "pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab", name);
    };
    for (int i = 0; i < 10; ++i) live.push_back(std::make_unique<testkit::AcceptingListener>());
    for (int i = 0; i < 20; ++i) closed.push_back(std::make_unique<testkit::RefusingPort>());
    auto lp = [&](int i) { return live[size_t(i)]->port(); };
    auto cp = [&](int i) { return closed[size_t(i)]->port(); };
    for (int i = 0; i < 4; ++i) working.push_back(vless(lp(i), "v-ok" + std::to_string(i)));
    working.push_back(fx::hy2("127.0.0.1", lp(4), "h-ok4"));
    working.push_back(fx::hy2("127.0.0.1", lp(5), "h-ok5"));
    working.push_back(fx::awg("127.0.0.1:" + std::to_string(lp(6)), "w-ok6"));
    working.push_back(fx::awg("127.0.0.1:" + std::to_string(lp(7)), "w-ok7"));
    working.push_back(
        fx::phantom({{"reality", vless(lp(8), "p8")}, {"hy2", fx::hy2("127.0.0.1", lp(8))}}, "p-ok8"));
    working.push_back(fx::phantom({{"reality", vless(lp(9), "p9")}}, "p-ok9"));
    for (int i = 0; i < 10; ++i) dead.push_back(vless(cp(i), "v-dead" + std::to_string(i)));
    for (int i = 10; i < 14; ++i) dead.push_back(fx::hy2("127.0.0.1", cp(i), "h-dead" + std::to_string(i)));
    for (int i = 14; i < 18; ++i)
      dead.push_back(fx::awg("127.0.0.1:" + std::to_string(cp(i)), "w-dead" + std::to_string(i)));
    for (int i = 18; i < 20; ++i)
      dead.push_back(fx::phantom({{"reality", vless(cp(i), "pd")}}, "p-dead" + std::to_string(i)));
    // Interleaved, as a feed is ordered by its service and not by health.
    for (size_t i = 0; i < std::max(working.size(), dead.size()); ++i) {
      if (i < dead.size()) feed.push_back(dead[i]);
      if (i < working.size()) feed.push_back(working[i]);
    }
  }

  std::string appDir() const { return home.file(".tolvo-vpn-client"); }

  std::string gsettingsGet(const std::string& schema, const std::string& key) {
    return gsettings({"get", schema, key}).value_or("");
  }
  bool systemProxyOff() { return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }

  // Live processes of the installed core executable: the tunnel and probe cores alike.
  std::vector<int> coreProcesses() {
    std::vector<int> pids;
    const std::string exe = appDir() + "/xray/xray";
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(e.path() / "cmdline");
      std::string argv0;
      std::getline(f, argv0, '\0');
      if (argv0 == exe && pidAlive(std::stoi(name))) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  std::vector<std::string> probeFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(appDir(), ec)) {
      const std::string n = e.path().filename();
      if (n.starts_with("xray-probe-") || n.starts_with("xray-smoke-")) out.push_back(n);
    }
    return out;
  }
  static bool tunUp() { return fs::exists("/sys/class/net/tolvo0"); }
  static bool tunRuleLeft() {
    auto r = base::runProgram({"ip", "-4", "rule", "show"});
    return !r.ok() || r->out.find("lookup 2022") != std::string::npos;
  }
  // Packets the stand-in read from tolvo0 for the outside address, in its current run.
  long tunReadOutside() {
    std::ifstream f(core.dir() + "/tun_read");
    std::string addr;
    long n = 0;
    while (f >> addr >> n)
      if (addr == kOutside) return n;
    return 0;
  }
  // The page through one of the core's proxies ("http" or "socks"); its body, or empty.
  std::string fetchThrough(const std::string& kind) {
    const std::string proxy = kind == "http" ? "http://127.0.0.1:10809" : "socks5h://127.0.0.1:10808";
    auto r = base::runProgram(
        {"curl", "-sS", "--max-time", "15", "-x", proxy, std::string("http://") + kPage + "/"},
        {.timeoutMs = 20'000});
    return r.ok() && r->exitCode == 0 ? r->out : "";
  }
  bool running() {
    auto s = state();
    return s && (*s)["running"] == true;
  }
  std::string stateText(const char* key) {
    auto s = state();
    return s && (*s)[key].is_string() ? (*s)[key].get<std::string>() : "";
  }
  size_t liveIndexOf(const std::string& link) {
    for (size_t i = 0; i < live.size(); ++i)
      if (link.find(":" + std::to_string(live[i]->port()) + "?") != std::string::npos) return i;
    return live.size();
  }
  // The sealed state as it lies on disk, opened with the key beside it.
  base::Json sealedState() {
    auto text = app::readStateJSON(appDir());
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
    if (!text.ok()) return Json();
    auto j = base::parseJSON(*text);
    EXPECT_TRUE(j) << *text;
    return j ? *j : Json();
  }
  // Taps the power button off, confirming when the client asks.
  void powerOff() {
    selectTab(0);
    tap("power", [&] {
      if (dialogShown("Отключить VPN?")) closeDialog("dialog-confirm");
      return !running();
    });
  }
  void quitFromWindow(base::Child& c) {
    selectTab(3);
    tap("quit", [&] { return dialogShown("Выйти из TOLVO-VPN?"); });
    tap("dialog-confirm", [&] { return !c.running(); });
    EXPECT_TRUE(c.wait(20'000));
  }

  // The state a user has after a while: the subscription, its working VLESS links, auto-connect.
  void seedState(const std::string& mode) {
    std::vector<std::string> vless;
    for (const auto& l : working)
      if (l.starts_with("vless://")) vless.push_back(l);
    Json st{{"subs", Json::array({Json{{"id", "s1"},
                                       {"url", kSubURL},
                                       {"label", "Тест"},
                                       {"nodes", feed},
                                       {"filtered", vless},
                                       {"active_raw", vless[0]}}})},
            {"active_id", "s1"},
            {"sysproxy", false},
            {"mode", mode},
            {"routing_profile", "proxy-all"},
            {"auto_connect", true},
            {"auto_update", false}};
    home.write(".tolvo-vpn-client/state.json", st.dump(2) + "\n", 0600);
  }
  // What a client killed outright left: the system proxy on, as a proxy-mode session sets it.
  void leaveStaleSystemProxy() {
    for (const auto& set :
         std::vector<std::vector<std::string>>{{"org.gnome.system.proxy", "mode", "manual"},
                                               {"org.gnome.system.proxy.http", "host", "127.0.0.1"},
                                               {"org.gnome.system.proxy.http", "port", "10809"}}) {
      std::vector<std::string> args{"set"};
      args.insert(args.end(), set.begin(), set.end());
      ASSERT_TRUE(gsettings(args)) << set[0];
    }
    ASSERT_FALSE(systemProxyOff());
  }
  void killClient(base::Child& c) {
    ASSERT_TRUE(c.signal(SIGKILL));
    ASSERT_TRUE(c.wait(10'000));
  }
  // The next start after a kill: whole files, the leftovers cleared, and a connect again.
  void restartFindsWholeFilesAndConnects(const std::vector<int>& leftCores, bool autoConnect = true) {
    const Json before = sealedState();
    ASSERT_EQ(before["subs"].size(), 1u) << before.dump();
    core.set("listen_delay_ms", "0");
    base::Child c = start();
    ASSERT_TRUE(waitFor([&] { return state().has_value(); }, seconds(60))) << home.read("client.log");
    EXPECT_TRUE(waitFor([&] { return systemProxyOff(); }));
    for (int pid : leftCores)
      EXPECT_TRUE(waitFor([&] { return !pidAlive(pid); })) << "core " << pid << " left";
    EXPECT_TRUE(waitFor([&] { return probeFiles().empty(); })) << probeFiles().size();
    EXPECT_EQ((*state())["subs"][0]["url"], kSubURL);
    EXPECT_EQ((*state())["subs"][0]["nodes"].size(), feed.size());
    if (!autoConnect) {
      httplib::Client api("127.0.0.1", 17888);
      api.set_read_timeout(90, 0);
      auto r = api.Post("/api/connect", httplib::Headers{{"X-TOLVO-Token", token()}},
                        R"({"filter":false,"fastest":true})", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    ASSERT_TRUE(waitFor([&] { return running(); }, seconds(60)))
        << stateText("status") << home.read("client.log");
    EXPECT_TRUE(waitFor([&] { return fetchThrough("http") == "e2e-page"; }, seconds(20)));
    for (int pid : leftCores) EXPECT_FALSE(pidAlive(pid));
    c.signal(SIGTERM);
    EXPECT_TRUE(c.wait(20'000));
    EXPECT_TRUE(waitFor([&] { return coreProcesses().empty() && !tunUp(); }));
    EXPECT_FALSE(tunRuleLeft()) << sh("ip rule");
    const Json after = sealedState();
    EXPECT_EQ(after["subs"][0]["url"], kSubURL);
  }

  fakes::FakeXrayControl core{home.file("core-control")};
  fakes::FakeService service;
  std::unique_ptr<testkit::ClientProbeHosts> probes;
  testkit::TestServer page;
  std::vector<std::unique_ptr<testkit::AcceptingListener>> live;
  std::vector<std::unique_ptr<testkit::RefusingPort>> closed;
  std::vector<std::string> working, dead, feed;
};

TEST_F(ClientE2E, ANewUserSubscribesConnectsSurvivesFaultsGoesFullTunnelAndComesBack) {
  // A fresh HOME: the window and the tray icon appear.
  ASSERT_FALSE(home.exists(".tolvo-vpn-client/state.json.enc"));
  base::Child c = start();
  ASSERT_TRUE(
      waitFor([&] { return treeNode("hint")["text"] == "Добавьте подписку из Telegram-бота"; }, seconds(60)))
      << home.read("client.log");
  ASSERT_TRUE(waitFor([&] { return !windowId().empty(); }, seconds(30)));
  EXPECT_TRUE(waitFor(
      [] {
        return testkit::registeredTrayItems().find("org.kde.StatusNotifierItem-tolvo-vpn") !=
               std::string::npos;
      },
      seconds(30)));
  EXPECT_TRUE(systemProxyOff());

  // The subscription link from the clipboard, through the card.
  ASSERT_TRUE(testkit::ownSelection("clipboard", kSubURL));
  ASSERT_TRUE(waitFor([&] { return treeNode("clipboard-card")["visible"] == true; }, seconds(30)));
  tap("card-add", [&] {
    auto s = state();
    return s && (*s)["subs"].size() == 1;
  });
  ASSERT_TRUE(waitFor([&] { return dialogShown("Подписка сохранена · фильтрую серверы…"); }));
  closeDialog();
  EXPECT_TRUE(waitFor(
      [&] {
        return treeNode("sub-count:0")["text"] == "активна · " + std::to_string(feed.size()) + " ключ(ей)";
      },
      seconds(30)))
      << treeNode("sub-count:0").dump();

  // The filter keeps working links only; the servers tab lists them.
  ASSERT_TRUE(waitFor(
      [&] {
        return stateText("status").starts_with("Сохранено: ") &&
               stateText("status").find(" · рабочих ") != std::string::npos;
      },
      seconds(150)))
      << stateText("status");
  {
    const Json sub = (*state())["subs"][0];
    ASSERT_EQ(sub["nodes"].size(), feed.size());
    ASSERT_FALSE(sub["filtered"].empty()) << sub.dump();
    EXPECT_TRUE(stateText("status").ends_with(" · рабочих " + std::to_string(sub["filtered"].size())));
    EXPECT_TRUE(waitFor([&] {
      return treeNode("server-count")["text"] == std::to_string(sub["filtered"].size()) + " ключ(ей)";
    }));
    // Phantom bundles stay whatever their probes gave; of the rest only working links stay.
    const std::set<std::string> ok(working.begin(), working.end());
    int vlessKept = 0;
    for (const auto& l : sub["filtered"]) {
      const std::string link = l.get<std::string>();
      EXPECT_TRUE(ok.count(link) || link.starts_with("tolvo-phantom://")) << "kept a dead link: " << link;
      vlessKept += link.starts_with("vless://");
    }
    EXPECT_GE(vlessKept, 2) << sub["filtered"].dump();
    EXPECT_TRUE(probeFiles().empty());
  }

  // A VLESS server picked on the servers tab connects (a connect from the window always asks for
  // TUN mode); the settings then switch to proxy mode and turn the desktop proxy on.
  selectTab(1);
  int row = -1;
  for (int i = 0; row < 0 && !treeNode("server-name:" + std::to_string(i)).is_null(); ++i)
    if (treeNode("server-name:" + std::to_string(i))["text"].get<std::string>().starts_with("v-ok")) row = i;
  ASSERT_GE(row, 0) << readTree()->dump();
  const std::string picked = treeNode("server-name:" + std::to_string(row))["text"];
  tap("server-on:" + std::to_string(row),
      [&] { return running() && stateText("connected").ends_with("#" + picked); });
  ASSERT_TRUE(running()) << stateText("status");
  EXPECT_EQ(stateText("mode"), "tun");
  EXPECT_TRUE(waitFor([] { return tunUp(); }));
  selectTab(3);
  choose("mode", "только браузер", [&] { return stateText("mode") == "proxy"; });
  ASSERT_TRUE(waitFor(
      [&] { return running() && stateText("status").find("· прокси ·") != std::string::npos; }, seconds(60)))
      << stateText("status");
  EXPECT_TRUE(waitFor([] { return !tunUp(); }));
  EXPECT_FALSE(tunRuleLeft()) << sh("ip rule");
  ASSERT_TRUE(waitFor([&] { return treeNode("sysproxy")["visible"] == true; }));
  tap("sysproxy", [&] { return (*state())["sysproxy"] == true; });
  EXPECT_TRUE(waitFor([&] { return gsettingsGet("org.gnome.system.proxy", "mode") == "'manual'"; }));
  EXPECT_EQ(gsettingsGet("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gsettingsGet("org.gnome.system.proxy.http", "port"), "10809");

  // HTTP and SOCKS traffic reaches the loopback site through the tunnel.
  const int pageHits = page.count("/");
  EXPECT_EQ(fetchThrough("http"), "e2e-page");
  EXPECT_EQ(fetchThrough("socks"), "e2e-page");
  EXPECT_EQ(page.count("/"), pageHits + 2);

  // The core is killed: the watcher brings it back on the same link.
  const std::string before = stateText("connected");
  const size_t runs = core.tunnelRuns().size();
  const int killed = core.tunnelRuns().back()["pid"].get<int>();
  ASSERT_TRUE(pidAlive(killed));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return core.tunnelRuns().size() > runs && running(); }, seconds(30)))
      << stateText("status") << "\n"
      << home.read("client.log");
  EXPECT_FALSE(pidAlive(killed));
  EXPECT_EQ(stateText("connected"), before);
  EXPECT_TRUE(waitFor([&] { return fetchThrough("http") == "e2e-page"; }, seconds(20)));

  // The current server stops listening: the recovery ladder moves to a live server.
  const size_t gone = liveIndexOf(before);
  ASSERT_LT(gone, live.size()) << before;
  live[gone]->close();
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string now = stateText("connected");
        return running() && now != before && liveIndexOf(now) < live.size();
      },
      seconds(180)))
      << stateText("status") << "\n"
      << stateText("connected");
  EXPECT_TRUE(waitFor([&] { return fetchThrough("socks") == "e2e-page"; }, seconds(30)));

  // Before TUN, a packet to the outside leaves by the physical interface: the counter sees it.
  {
    const uint64_t tx = outerTxPackets();
    const std::string errors = sendOutside();
    EXPECT_GT(outerTxPackets(), tx) << errors
                                    << sh("ip rule; ip route get " + std::string(kOutside) +
                                          "; ip -s link; ip neigh");
  }
  // TUN mode: traffic to the outside enters tolvo0 and nothing of it leaves by the physical
  // interface (the servers' own endpoints are on loopback here).
  selectTab(3);
  choose("mode", "весь трафик (TUN)", [&] { return stateText("mode") == "tun"; });
  ASSERT_TRUE(waitFor(
      [&] { return running() && tunUp() && stateText("status").find("весь трафик") != std::string::npos; },
      seconds(60)))
      << stateText("status");
  EXPECT_TRUE(systemProxyOff());
  {
    const uint64_t tx = outerTxPackets();
    const long read = tunReadOutside();
    EXPECT_EQ(sendOutside(), "");
    EXPECT_TRUE(waitFor([&] { return tunReadOutside() >= read + 6; })) << tunReadOutside();
    EXPECT_EQ(outerTxPackets(), tx) << "packets left by " << kOuter << " in TUN mode";
  }

  // Auto-connect on for the next start; disconnect; quit.
  if ((*state())["auto_connect"] != true) {
    selectTab(3);
    tap("opt:auto_connect", [&] { return (*state())["auto_connect"] == true; });
  }
  powerOff();
  EXPECT_TRUE(waitFor([] { return !tunUp(); }));
  quitFromWindow(c);

  // Nothing is left behind, and the sealed state holds the subscription.
  Json kept;
  EXPECT_TRUE(systemProxyOff());
  EXPECT_TRUE(waitFor([&] { return coreProcesses().empty(); }));
  EXPECT_FALSE(tunUp());
  EXPECT_FALSE(tunRuleLeft()) << sh("ip rule");
  EXPECT_TRUE(probeFiles().empty());
  EXPECT_FALSE(home.exists(".tolvo-vpn-client/state.json"));
  {
    const Json st = sealedState();
    ASSERT_EQ(st["subs"].size(), 1u) << st.dump();
    EXPECT_EQ(st["subs"][0]["url"], kSubURL);
    EXPECT_EQ(st["subs"][0]["nodes"].size(), feed.size());
    EXPECT_EQ(st["mode"], "tun");
    EXPECT_EQ(st["auto_connect"], true);
    kept = st["subs"][0]["filtered"];
    EXPECT_FALSE(kept.empty());
  }

  // The second start restores it and connects by itself.
  base::Child again = start();
  ASSERT_TRUE(waitFor([&] { return running(); }, seconds(90)))
      << stateText("status") << home.read("client.log");
  EXPECT_EQ((*state())["subs"][0]["url"], kSubURL);
  EXPECT_EQ((*state())["subs"][0]["filtered"], kept);
  EXPECT_TRUE(
      waitFor([&] { return treeNode("server-count")["text"] == std::to_string(kept.size()) + " ключ(ей)"; }));
  EXPECT_TRUE(waitFor([] { return tunUp(); }, seconds(20)));
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait(20'000));
  EXPECT_TRUE(waitFor([&] { return coreProcesses().empty() && !tunUp(); }));
  EXPECT_TRUE(service.unexpected().empty());
}

// Killed while its tunnel core starts in TUN mode: the core lives on, holding the proxy ports and
// then tolvo0 with its routes.
TEST_F(ClientE2E, KilledMidConnectTheNextStartClearsTheLeftoverCoreAndConnects) {
  seedState("tun");
  core.set("listen_delay_ms", "4000");
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return !core.tunnelRuns().empty(); }, seconds(60))) << home.read("client.log");
  const int left = core.tunnelRuns().back()["pid"].get<int>();
  killClient(c);
  ASSERT_TRUE(pidAlive(left));
  EXPECT_TRUE(waitFor([] { return tunUp(); })) << "the orphaned core brings its interface up";
  leaveStaleSystemProxy();
  restartFindsWholeFilesAndConnects({left});
}

// Killed while the filter runs its probe cores: they and their configuration files stay behind.
TEST_F(ClientE2E, KilledMidFilterTheNextStartClearsProbeCoresAndFiles) {
  seedState("proxy");
  home.write(
      ".tolvo-vpn-client/state.json",
      [&] {
        auto st = *base::parseJSON(home.read(".tolvo-vpn-client/state.json"));
        st["auto_connect"] = false;
        return st.dump(2);
      }(),
      0600);
  core.set("listen_delay_ms", "3000");  // probe cores linger before they listen
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return state().has_value(); }, seconds(60))) << home.read("client.log");
  std::thread filter([&] {
    httplib::Client api("127.0.0.1", 17888);
    api.set_read_timeout(120, 0);
    (void)api.Post("/api/filter", httplib::Headers{{"X-TOLVO-Token", token()}}, "", "application/json");
  });
  ASSERT_TRUE(waitFor([&] { return !probeFiles().empty() && !coreProcesses().empty(); }, seconds(60)));
  killClient(c);
  filter.join();
  const std::vector<int> left = coreProcesses();
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(probeFiles().empty());
  leaveStaleSystemProxy();
  restartFindsWholeFilesAndConnects(left, false);
}

// Killed while it writes the sealed state: caught between the open of the temporary file and its
// rename, by stopping the process at the file's creation and killing it only when the rename is
// still to come.
TEST_F(ClientE2E, KilledMidSaveTheNextStartOpensTheWholeSealedFile) {
  seedState("proxy");
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return running(); }, seconds(60)))
      << stateText("status") << home.read("client.log");
  const std::string tmp = appDir() + "/state.json.enc.tmp";
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, appDir().c_str(), IN_CREATE | IN_OPEN), 0);
  bool caught = false;
  for (int round = 0; round < 40 && !caught; ++round) {
    // Each option change saves the state.
    std::thread toggle([&, round] { post("/api/options", Json{{"auto_refresh", round % 2 == 0}}.dump()); });
    char buf[4096];
    for (int spin = 0; spin < 20000 && !caught; ++spin) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) {
        ::usleep(50);
        continue;
      }
      bool tmpOpened = false;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len && std::string(ev->name) == "state.json.enc.tmp") tmpOpened = true;
        off += ssize_t(sizeof(inotify_event) + ev->len);
      }
      if (!tmpOpened) continue;
      ::kill(c.pid(), SIGSTOP);
      if (fs::exists(tmp)) {
        caught = true;
        ::kill(c.pid(), SIGKILL);
      } else {
        ::kill(c.pid(), SIGCONT);
        break;
      }
    }
    toggle.join();
  }
  ::close(in);
  ASSERT_TRUE(caught) << "no save caught in flight";
  ASSERT_TRUE(c.wait(10'000));
  const int left = core.tunnelRuns().back()["pid"].get<int>();
  leaveStaleSystemProxy();
  restartFindsWholeFilesAndConnects({left});
}

}  // namespace
}  // namespace tolvo
