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
#include "desktop/client_window.h"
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

class WindowTun : public testkit::ClientWindow {
 protected:
  void SetUp() override {
    ClientWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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

  // Clicks the power button until the state says `running` is want.
  void clickPowerUntil(bool want) {
    tap("power", [&] {
      auto s = state();
      return s && (*s)["running"] == want;
    });
  }

  testkit::AcceptingListener server;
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
  const std::string wid = targetWindow();
  ASSERT_TRUE(testkit::closeWithAltF4(wid).ok());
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
