// The real client through its window, as a user drives it: a subscription link from the X
// clipboard through the card, its servers, a pick and a connect; a file import; the removal; every
// option of the settings tab read back from the state; the update button against a release host.
// The subscription comes from the stand-in service at a panel address this namespace puts on
// loopback.
#include <gtest/gtest.h>

#include "base/build_identity.h"
#include "desktop/client_window.h"
#include "fakes/fake_service.h"
#include "kit/engine_harness.h"
#include "kit/probe_hosts.h"
#include "kit/release_host.h"

namespace tolvo {
namespace {

using base::Json;
using testkit::waitFor;

constexpr const char* kSubURL = "http://192.0.2.11/sub/user/Acc1";

class WindowFlows : public testkit::ClientWindow {
 protected:
  void SetUp() override {
    ClientWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ip = base::runProgram({"ip", "addr", "replace", "192.0.2.11/32", "dev", "lo"});
    ASSERT_TRUE(ip.ok() && ip->exitCode == 0);
    service.listenAt("192.0.2.11:80", "192.0.2.11", 80);
    // The filter's probes reach the probe hosts through the stand-in core.
    probes = std::make_unique<testkit::ClientProbeHosts>(home.path());
    if (HasFatalFailure()) return;
    core.set("targets", probes->coreTargets());
    // This test's device is not enrolled with the stand-in: its registration is simply accepted.
    service.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
    // Two servers of their own, so the filter keeps both and the pick has a second to go to.
    std::string body;
    for (auto [name, srv] : {std::pair{"nl", &nl}, std::pair{"de", &de}})
      body += "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(srv->port()) +
              "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#" + name + "\n";
    service.setSubscription("/sub/user/Acc1", {.body = body});
  }
  size_t subs() {
    auto s = state();
    return s && (*s)["subs"].is_array() ? (*s)["subs"].size() : 0;
  }

  fakes::FakeService service;
  fakes::FakeXrayControl core{home.file("core-control")};
  std::unique_ptr<testkit::ClientProbeHosts> probes;
  testkit::AcceptingListener nl, de;
};

TEST_F(WindowFlows, ALinkFromTheClipboardBringsServersAPickConnectsAFileAddsAndRemoveTakesItAway) {
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return treeNode("hint")["text"] == "Добавьте подписку из Telegram-бота"; },
                      std::chrono::seconds(60)))
      << home.read("client.log");

  ASSERT_TRUE(testkit::ownSelection("clipboard", kSubURL));
  ASSERT_TRUE(
      waitFor([&] { return treeNode("clipboard-card")["visible"] == true; }, std::chrono::seconds(30)));
  tap("card-add", [&] { return subs() == 1; });
  ASSERT_TRUE(waitFor([&] { return dialogShown("Подписка сохранена · фильтрую серверы…"); }));
  closeDialog();
  // The servers appear, and the filter runs and ends on the status line.
  EXPECT_TRUE(
      waitFor([&] { return treeNode("server-count")["text"] == "2 ключ(ей)"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor(
      [&] {
        auto s = state();
        const std::string st = s ? (*s)["status"].get<std::string>() : "";
        return st.find("рабочих") != std::string::npos || st.find("фильтр:") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << state()->dump();

  // A pick on the servers tab connects to it.
  selectTab(1);
  const std::string de = treeNode("server-name:0")["text"] == "de" ? "server-on:0" : "server-on:1";
  tap(de, [&] {
    auto s = state();
    return s && (*s)["running"] == true;
  });
  EXPECT_TRUE(
      waitFor([&] { return state()->value("connected", "").ends_with("#de"); }, std::chrono::seconds(30)));
  selectTab(0);
  tap("power", [&] { return state()->value("running", true) == false; });

  // A file in Downloads through the file dialog: the same subscription again.
  std::filesystem::create_directories(home.file("Downloads"));
  home.write("Downloads/my.tolvo", std::string("{\"subscription\": \"") + kSubURL + "\"}\n");
  selectTab(2);
  tap("sub-file", [&] { return !treeNode("file-path").is_null(); });
  tap("file:my.tolvo", [&] { return treeNode("file-path")["text"] == home.file("Downloads/my.tolvo"); });
  const auto fetches = service.requestsTo("/sub/user/Acc1").size();
  tap("dialog-confirm", [&] { return service.requestsTo("/sub/user/Acc1").size() > fetches; });
  ASSERT_TRUE(waitFor([&] { return dialogShown("Файл импортирован · фильтрую серверы…"); }));
  closeDialog();
  EXPECT_EQ(subs(), 1u);

  // Removed from its row, confirmed.
  selectTab(2);
  tap("sub-remove:0", [&] { return dialogShown("Удалить эту подписку?"); });
  tap("dialog-confirm", [&] { return subs() == 0; });
  EXPECT_TRUE(waitFor([&] { return treeNode("sub-empty")["text"] == "Вставьте ссылку из бота"; }));
  EXPECT_TRUE(service.unexpected().empty());

  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

TEST_F(WindowFlows, EveryOptionOfTheSettingsTabReadsBackFromTheState) {
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return treeNode("hint")["text"] == "Добавьте подписку из Telegram-бота"; },
                      std::chrono::seconds(60)))
      << home.read("client.log");
  selectTab(3);
  for (const char* m : {"auto_connect", "prefer_fastest", "auto_failover", "auto_refresh", "auto_update",
                        "allow_udp", "tls_fragment", "confirm_disconnect", "auto_start"}) {
    SCOPED_TRACE(m);
    const bool before = (*state())[m].get<bool>();
    tap(std::string("opt:") + m, [&] { return (*state())[m] == !before; });
    EXPECT_TRUE(waitFor([&] { return treeNode(std::string("opt:") + m)["checked"] == !before; }));
  }
  // The autostart entry went with its switch.
  EXPECT_TRUE(base::pathExists(home.file(".config/autostart/tolvo-vpn.desktop")));
  // The selects and the system proxy.
  choose("mode", "весь трафик (TUN)", [&] { return (*state())["mode"] == "tun"; });
  choose("settings-routing", "РФ напрямую · вне VPN",
         [&] { return (*state())["routing_profile"] == "bypass-ru"; });
  EXPECT_EQ((*state())["bypass_ru"], true);
  EXPECT_TRUE(waitFor([&] { return treeNode("main-routing")["selected"] == "РФ напрямую · вне VPN"; }));
  choose("mode", "только браузер", [&] { return (*state())["mode"] == "proxy"; });
  ASSERT_TRUE(waitFor([&] { return treeNode("sysproxy")["visible"] == true; }));
  tap("sysproxy", [&] { return (*state())["sysproxy"] == true; });
  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

TEST_F(WindowFlows, TheUpdateButtonShowsWhereTheCheckEnded) {
  // A subscription host is also an update origin (at :8444); this one is the release host of the
  // self-update tests, and its build is the one running.
  ASSERT_TRUE(base::runProgram({"ip", "addr", "replace", "192.0.2.20/32", "dev", "lo"}).ok());
  testkit::UpdateHost origin{probes->ca(), {"192.0.2.20"}, "192.0.2.20", 8444};
  origin.manifest(
      200, Json{{"desktopVersion", base::kVersionCode},
                {"desktopVersionName", base::kVersionName},
                {"linux", {{"url", "/app/TOLVO-VPN"}, {"sha256", std::string(64, 'a')}, {"format", "elf"}}}}
               .dump());
  const Json st = {
      {"subs", {{{"id", "s1"}, {"url", "http://192.0.2.20/sub/user/Upd"}, {"nodes", Json::array()}}}},
      {"active_id", "s1"},
      {"auto_update", false}};
  home.write(".tolvo-vpn-client/state.json", st.dump(), 0600);
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return treeNode("update")["text"].is_string(); }, std::chrono::seconds(60)))
      << home.read("client.log");
  selectTab(3);
  const std::string want = std::string("Уже свежая версия · ") + base::kVersionName + " (" +
                           std::to_string(base::kVersionCode) + ")";
  tap("update", [&] { return dialogShown(want); });
  EXPECT_GE(origin.count("/app/version.json"), 1);
  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

}  // namespace
}  // namespace tolvo
