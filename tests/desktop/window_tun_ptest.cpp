// The real client binary with its window, run as root in namespaces of its own: a click on the
// power button brings the tunnel up through the stand-in core in TUN mode (the mode a connect from
// the window always takes), a second click brings it down, closing hides the window while the
// client keeps serving, and the tray's activation raises it again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/session_bus.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"

namespace tolvo {
namespace {

using base::Json;
using testkit::findNode;
using testkit::waitFor;

class WindowTun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* inside = std::getenv("TOLVO_HOSTNS");
    if (!inside || std::string(inside) != "1") GTEST_SKIP() << "needs root and namespaces of its own";
    xs_ = testkit::XServer::start(900, 1000);
    if (!xs_) GTEST_SKIP() << "no Xvfb";
    wm_ = testkit::WindowManager::start();
    if (!wm_) GTEST_SKIP() << "no openbox";
    bus_ = testkit::SessionBus::start({"XDG_CONFIG_HOME=" + home.file(".config"), "HOME=" + home.path()});
    ASSERT_TRUE(bus_);
    panel_ = testkit::TrayPanel::start(home.file(".config"));
    ASSERT_TRUE(panel_);
    bin.hide("notify-send");
    const std::string core = fakes::installFakeXray(home.path());
    auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
    ASSERT_TRUE(r.ok() && r->exitCode == 0);
    // One subscription in proxy mode, its link to a server on loopback.
    const std::string link =
        "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(server.port()) +
        "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#nl";
    Json state{{"subs", Json::array({Json{{"id", "s1"},
                                          {"url", ""},
                                          {"label", "Тест"},
                                          {"nodes", Json::array({link})},
                                          {"active_raw", link}}})},
               {"active_id", "s1"},
               {"sysproxy", false},
               {"mode", "proxy"},
               {"routing_profile", "proxy-all"},
               {"auto_connect", false},
               {"auto_update", false}};
    home.write(".tolvo-vpn-client/state.json", state.dump(2) + "\n", 0600);
  }
  void TearDown() override {
    panel_.reset();
    bus_.reset();
    wm_.reset();
    xs_.reset();
  }

  base::Child start() {
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "TOLVO_UI_TREE=" + tree},
         .outputPath = home.file("client.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  std::optional<Json> readTree() {
    auto b = base::readFile(tree);
    return b ? base::parseJSON(*b) : std::nullopt;
  }
  Json treeNode(const std::string& name) {
    auto t = readTree();
    const Json* n = t ? findNode(*t, name) : nullptr;
    return n ? *n : Json();
  }
  std::optional<Json> state() {
    httplib::Client c("127.0.0.1", 17888);
    std::string token = base::trim(home.read(".tolvo-vpn-client/api_token"));
    auto r = c.Get("/api/state", httplib::Headers{{"X-TOLVO-Token", token}});
    if (!r || r->status != 200) return std::nullopt;
    return base::parseJSON(r->body);
  }
  std::string windowId() {
    auto r = base::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^TOLVO-VPN$"});
    if (!r || r->exitCode != 0) return "";
    std::string id = base::trim(r->out);
    return id.substr(0, id.find('\n'));
  }
  // Clicks the power button where the tree says it is drawn, until the state says `running` is want.
  void clickPowerUntil(bool want) {
    for (int i = 0; i < 4; ++i) {
      Json p = treeNode("power");
      ASSERT_FALSE(p.is_null());
      const std::string wid = windowId();
      ASSERT_FALSE(wid.empty());
      auto r = p["rect"];
      (void)base::runProgram({"xdotool", "mousemove", "--window", wid,
                              std::to_string(int(r[0].get<float>() + r[2].get<float>() / 2)),
                              std::to_string(int(r[1].get<float>() + r[3].get<float>() / 2))});
      (void)base::runProgram({"xdotool", "click", "1"});
      if (waitFor(
              [&] {
                auto s = state();
                return s && (*s)["running"] == want;
              },
              std::chrono::seconds(i < 3 ? 20 : 60)))
        return;
    }
    ADD_FAILURE() << "the tunnel never became " << (want ? "up" : "down") << "\n" << home.read("client.log");
  }

  testkit::TempHome home;
  testkit::FakeBin bin;
  testkit::AcceptingListener server;
  std::string tree = home.file("ui-tree.json");
  std::unique_ptr<testkit::XServer> xs_;
  std::unique_ptr<testkit::WindowManager> wm_;
  std::unique_ptr<testkit::SessionBus> bus_;
  std::unique_ptr<testkit::TrayPanel> panel_;
};

TEST_F(WindowTun, ThePowerButtonConnectsInTunModeAndClosingOnlyHides) {
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return treeNode("hint")["text"] == "nl · нажмите Вкл или быстрый сервер"; },
                      std::chrono::seconds(60)))
      << home.read("client.log");
  ASSERT_TRUE(waitFor([&] { return !windowId().empty(); }, std::chrono::seconds(30)));

  clickPowerUntil(true);
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["mode"], "tun");
  EXPECT_TRUE((*s)["status"].get<std::string>().starts_with("Подключено · nl · весь трафик"))
      << (*s)["status"];
  // The core's interface comes up while the connect confirms it.
  EXPECT_TRUE(waitFor([] { return base::pathExists("/sys/class/net/tolvo0"); }, std::chrono::seconds(30)))
      << home.read(".tolvo-vpn-client/xray.log");
  // The window shows it: the power button turns into "ВЫКЛ" and the status into the status line.
  EXPECT_TRUE(waitFor([&] { return treeNode("power")["text"] == "ВЫКЛ"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor(
      [&] { return treeNode("status-text")["text"].get<std::string>().starts_with("Подключено · nl"); },
      std::chrono::seconds(30)));

  clickPowerUntil(false);
  EXPECT_TRUE(waitFor([&] { return treeNode("power")["text"] == "ВКЛ"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      waitFor([&] { return treeNode("status-text")["text"] == "Отключено"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([] { return !base::pathExists("/sys/class/net/tolvo0"); }));

  // Closing hides; the client keeps serving and polling.
  const std::string wid = windowId();
  ASSERT_EQ(base::runProgram({"xdotool", "windowactivate", "--sync", wid})->exitCode, 0);
  ASSERT_EQ(base::runProgram({"xdotool", "key", "--clearmodifiers", "alt+F4"})->exitCode, 0);
  uint64_t hiddenAt = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        auto t = readTree();
        if (!t || (*t)["visible"].get<bool>()) return false;
        hiddenAt = (*t)["refreshes"].get<uint64_t>();
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return windowId().empty(); }));
  EXPECT_TRUE(waitFor([&] {
    auto t = readTree();
    return t && (*t)["refreshes"].get<uint64_t>() > hiddenAt;
  }));
  EXPECT_TRUE(c.running());

  // The tray's click posts to the show-window queue: the window is back.
  ASSERT_TRUE(waitFor(
      [&] {
        return testkit::registeredTrayItems().find("org.kde.StatusNotifierItem-tolvo-vpn") !=
               std::string::npos;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(
      testkit::gdbus({"call", "--session", "--dest", "org.kde.StatusNotifierItem-tolvo-vpn", "--object-path",
                      "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"}),
      "()\n");
  EXPECT_TRUE(waitFor([&] { return !windowId().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] {
    auto t = readTree();
    return t && (*t)["visible"] == true;
  }));

  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

}  // namespace
}  // namespace tolvo
