// The client process with its real window under Xvfb and openbox, on the real API port: the window
// polls the state through the control API, closing hides it and the process keeps serving.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"

namespace tolvo {
namespace {

using base::Json;
using testkit::findNode;
using testkit::waitFor;

class Process : public testkit::DesktopSuite {
 protected:
  testkit::TempHome home;
  testkit::FakeBin bin;
  std::string tree = home.file("ui-tree.json");

  void SetUp() override {
    if (!desktop()) GTEST_SKIP() << "no Xvfb or openbox here";
    bin.hide("notify-send");
    const std::string core = fakes::installFakeXray(home.path());
    if (::geteuid() == 0) {
      auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
      ASSERT_TRUE(r.ok() && r->exitCode == 0);
    }
  }

  base::Child start() {
    auto c =
        base::Child::spawn({.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
                            .extraEnv = {"GSETTINGS_BACKEND=keyfile",
                                         "XDG_CONFIG_HOME=" + home.file(".config"), "TOLVO_UI_TREE=" + tree},
                            .outputPath = home.file("client.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  std::optional<Json> readTree() {
    auto b = base::readFile(tree);
    if (!b) return std::nullopt;
    auto j = base::parseJSON(*b);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  std::string windowId() { return testkit::visibleWindowId(); }
  std::optional<Json> state() {
    httplib::Client c("127.0.0.1", 17888);
    std::string token = base::trim(home.read(".tolvo-vpn-client/api_token"));
    auto r = c.Get("/api/state", httplib::Headers{{"X-TOLVO-Token", token}});
    if (!r || r->status != 200) return std::nullopt;
    auto j = base::parseJSON(r->body);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  bool serving() {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/assets/logo.png");
    return r && r->status == 200;
  }
};

TEST_F(Process, TheWindowPollsTheStateAndClosingOnlyHidesIt) {
  base::Child c = start();
  // The first refresh shows what only the state record can give: no subscription yet.
  std::optional<Json> t;
  ASSERT_TRUE(waitFor(
      [&] {
        t = readTree();
        const Json* hint = t ? findNode(*t, "hint") : nullptr;
        return hint && (*hint)["text"] == "Добавьте подписку из Telegram-бота";
      },
      std::chrono::seconds(60)))
      << home.read("client.log");
  EXPECT_EQ((*t)["title"], "TOLVO-VPN");
  // The status box shows the status line that the API gives.
  EXPECT_TRUE(waitFor([&] {
    auto st = state();
    t = readTree();
    if (!st || !t) return false;
    std::string want = base::trim((*st)["status"].get<std::string>());
    if (want.empty()) want = "Отключено";
    return (*findNode(*t, "status-text"))["text"] == want;
  }));
  EXPECT_EQ((*findNode(*t, "power"))["text"], "ВКЛ");
  ASSERT_TRUE(waitFor([&] { return !windowId().empty(); }, std::chrono::seconds(30)));

  const std::string wid = windowId();
  ASSERT_TRUE(testkit::closeWithAltF4(wid).ok());
  uint64_t hiddenAt = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        t = readTree();
        if (!t || (*t)["visible"].get<bool>()) return false;
        hiddenAt = (*t)["refreshes"].get<uint64_t>();
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return windowId().empty(); }));
  EXPECT_TRUE(c.running());
  EXPECT_TRUE(serving());
  // Hidden, the window keeps polling and repainting.
  EXPECT_TRUE(waitFor(
      [&] {
        t = readTree();
        return t && (*t)["refreshes"].get<uint64_t>() > hiddenAt;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(c.running());

  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

}  // namespace
}  // namespace tolvo
