// The settings tab: switches painted from the copy and sent one member at a time, the protocol
// guard, the TUN-rights grant the window runs itself, the update poll, about and quit.
#include "desktop/settings_tab.h"

#include "desktop/window_fixture.h"
#include "fakes/fake_xray_kit.h"
#include "host/tun_caps.h"

namespace tolvo::desktop {
namespace {

// Each case pins one outcome phrase. The near misses, a lowercase sha256 without the refusal words
// and "установлено" without a restart, show that a related word alone does not stop the poll.
// Padding and letter case around a phrase do not matter, and an empty status never stops.
TEST(UpdateStopStatus, StopsAtTheWordsOfAnOutcome) {
  struct Case {
    const char* status;
    bool stop;
  };
  const std::vector<Case> cases = {{"Уже свежая версия · 2.5.115 (146)", true},
                                   {"Сервер обновлений недоступен", true},
                                   {"Установлено 2.5.116 — перезапуск…", true},
                                   {"установлено, но не применено", false},
                                   {"установлено — ПЕРЕЗАПУСК…", true},
                                   {"version.json без SHA256 — обновление отклонено", true},
                                   {"version.json без sha256", false},
                                   {"Обновление: ошибка HTTP 500", true},
                                   {"Обновление уже загружается…", true},
                                   {"Скачиваю обновление 2.5.116…", false},
                                   {"  Загружаю  ", true},
                                   {"Проверяю обновление…", false},
                                   {"", false}};
  for (const auto& tc : cases) EXPECT_EQ(isUpdateStopStatus(tc.status), tc.stop) << tc.status;
}

using Settings = WindowTest;

// These are the boolean members, each sent alone to /api/options. The order matters to the switch
// test: allow_udp is turned off before allow_tcp is reached.
const std::vector<std::string> kOptions = {
    "auto_connect", "auto_start", "prefer_fastest", "auto_failover", "auto_refresh",
    "auto_update",  "allow_udp",  "allow_tcp",      "tls_fragment",  "confirm_disconnect"};

TEST_F(Settings, TheTabPaintsTheCopyAndAServerSideChangeSendsNothing) {
  struct Case {
    const char* name;
    Json members;
    std::string mode, tunLabel;
    bool proxyShown;
  };
  // Each case replaces the whole state and waits for the TUN label, so the remaining checks read a
  // tab already repainted from that state.
  const std::vector<Case> cases = {
      {"proxy mode, no rights",
       {{"mode", "proxy"}, {"tun_caps", false}},
       "только браузер",
       "Нужны права TUN (пароль в окне)",
       true},
      {"tun mode with rights",
       {{"mode", "tun"}, {"tun_caps", true}},
       "весь трафик (TUN)",
       "Права TUN есть",
       false},
      {"tun unsupported",
       {{"mode", "tun"}, {"tun_supported", false}},
       "только браузер",
       "TUN недоступен — только браузер",
       false},
  };
  run([&] {
    selectTab(3);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      Json s = testing::emptyState();
      // Members are laid over the empty state, so a case changes only what it names.
      for (auto& [k, v] : tc.members.items()) s[k] = v;
      api_->setState(s);
      EXPECT_TRUE(waitText("tun-label", tc.tunLabel));
      EXPECT_EQ(node("mode")["selected"], tc.mode);
      EXPECT_EQ(node("sysproxy")["visible"], tc.proxyShown);
    }
    // Every box follows its member, both ways, without a request.
    for (bool on : {true, false}) {
      Json s = testing::emptyState();
      // Every option, the proxy box and the routing profile go on together and then off together.
      // The test waits for confirm_disconnect before reading the rest.
      for (const auto& m : kOptions) s[m] = on;
      s["sysproxy"] = on;
      s["routing_profile"] = on ? "bypass-ru" : "proxy-all";
      api_->setState(s);
      EXPECT_TRUE(waitNode("opt:confirm_disconnect", [&](const Json& n) { return n["checked"] == on; }));
      for (const auto& m : kOptions) EXPECT_EQ(node("opt:" + m)["checked"], on) << m;
      EXPECT_EQ(node("sysproxy")["checked"], on);
      const std::string route = on ? "РФ напрямую · вне VPN" : "всё через VPN";
      EXPECT_EQ(node("settings-routing")["selected"], route);
      EXPECT_EQ(node("main-routing")["selected"], route);
    }
    // Painting from the state must not echo back: no options or proxy request may have gone out.
    EXPECT_EQ(api_->count("/api/options") + api_->count("/api/proxy"), 0);

    Json s = testing::emptyState();
    s["subs"] = Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}});
    s["nodes"] = Json::array({testing::nodeRecord("A", "a", "vless://a")});
    s["running"] = true;
    s["status"] = "  Подключено · A  ";
    api_->setState(s);
    // The diagnostics text trims the status and counts the arrays: one node and two subscriptions.
    // VPN=true follows running.
    EXPECT_TRUE(waitText(
        "diagnostics",
        "2.5.115 (146) · linux/amd64\nproxy · proxy-all · VPN=true\nключей 1 · подписок 2\nПодключено · A"));
  });
}

// Walks kOptions in order and flips each box once from the value the fake's starting state gave
// it.
TEST_F(Settings, EverySwitchSendsItsOneMemberAndReadsBackFromTheState) {
  run([&] {
    selectTab(3);
    // A ticked allow_tcp shows the first state has been painted.
    ASSERT_TRUE(waitNode("opt:allow_tcp", [](const Json& n) { return n["checked"] == true; }));
    for (const auto& m : kOptions) {
      SCOPED_TRACE(m);
      const bool before = node("opt:" + m)["checked"].get<bool>();
      if (m == "allow_tcp") {
        // UDP went off a step earlier: clearing TCP too is refused here, ticked again, and not sent.
        const int sent = api_->count("/api/options");
        tap("opt:" + m, [&] { return dialogShown("Нужен хотя бы один протокол: UDP или TCP"); });
        EXPECT_EQ(node("opt:" + m)["checked"], true);
        closeDialogs();
        EXPECT_EQ(api_->count("/api/options"), sent);
        continue;
      }
      tapSends("opt:" + m, "/api/options");
      // The body holds only the flipped member, with its new value.
      EXPECT_EQ(Json::parse(api_->seen("/api/options").back().body), (Json{{m, !before}}));
      // The refresh after the action shows what the state now holds.
      EXPECT_TRUE(waitFor([&] { return api_->state()[m] == !before; }));
      EXPECT_TRUE(waitNode("opt:" + m, [&](const Json& n) { return n["checked"] == !before; }));
      // Each tap waits for the power button to be enabled again before the next one.
      EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"] == false; }));
    }

    // The selects send their choice as the option's value.
    choose("mode", "весь трафик (TUN)");
    // The select sends the stored value tun, not its Russian label.
    EXPECT_TRUE(waitFor([&] { return api_->state()["mode"] == "tun"; }));
    EXPECT_EQ(Json::parse(api_->seen("/api/options").back().body), (Json{{"mode", "tun"}}));
    // In TUN mode the proxy box goes away.
    EXPECT_TRUE(waitNode("sysproxy", [](const Json& n) { return n["visible"] == false; }));
    EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"] == false; }));
    choose("settings-routing", "РФ напрямую · вне VPN");
    EXPECT_TRUE(waitFor([&] { return api_->state()["routing_profile"] == "bypass-ru"; }));
    // The main tab's select follows the stored profile.
    EXPECT_TRUE(
        waitNode("main-routing", [](const Json& n) { return n["selected"] == "РФ напрямую · вне VPN"; }));
    EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"] == false; }));
    choose("mode", "только браузер");
    EXPECT_TRUE(waitFor([&] { return api_->state()["mode"] == "proxy"; }));
    EXPECT_TRUE(
        waitNode("sysproxy", [](const Json& n) { return n["visible"] == true && n["drawn"] == true; }));
    // Only back in proxy mode, with the box visible and drawn, is the system proxy box tapped. It
    // has its own route, with an enabled field.
    tapSends("sysproxy", "/api/proxy");
    EXPECT_EQ(Json::parse(api_->seen("/api/proxy").back().body), (Json{{"enabled", true}}));
    EXPECT_TRUE(waitFor([&] { return api_->state()["sysproxy"] == true; }));
    EXPECT_TRUE(waitNode("sysproxy", [](const Json& n) { return n["checked"] == true; }));
  });
}

// Each case loads the fake with status lines that appear one per state fetch after /api/update,
// then waits for the dialog that names the outcome.
TEST_F(Settings, TheUpdateCheckFollowsTheStatusLineToItsOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::optional<Canned> refusal;
    std::string dialog;
  };
  const std::vector<Case> cases = {
      {"newest already",
       {"Проверяю обновление…", "Уже свежая версия · 2.5.115 (146)"},
       std::nullopt,
       "Уже свежая версия · 2.5.115 (146)"},
      {"installed",
       {"Проверяю обновление…", "Скачиваю обновление 2.5.116…", "Установлено 2.5.116 — перезапуск…"},
       std::nullopt,
       "Установлено 2.5.116 — перезапуск…"},
      {"refused request",
       {"Проверяю обновление…", "Сервер обновлений недоступен"},
       Canned{500, "update failed\n", "text/plain"},
       "update failed"},
  };
  // A stop word left from an earlier check is neither the end nor the outcome of this one.
  Json s = testing::emptyState();
  // The state starts with an outcome phrase already in it. A window that stopped on that phrase
  // would end the first case at once with the wrong dialog.
  s["status"] = "Сервер обновлений недоступен";
  api_->setState(s);
  run([&] {
    selectTab(3);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      api_->setUpdateStatuses(tc.statuses);
      // The canned refusal is set only in the last case, because the fake offers no call to take a
      // canned reply back.
      if (tc.refusal) api_->reply("/api/update", *tc.refusal);
      const int fetches = api_->count("/api/state");
      tapSends("update", "/api/update");
      // The check is requested without metered downloads.
      EXPECT_EQ(Json::parse(api_->seen("/api/update").back().body), (Json{{"allow_metered", false}}));
      // The power button stays disabled while the check runs.
      EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"] == true; }));
      ASSERT_TRUE(waitDialog(tc.dialog));
      // The poll went on until the outcome, the refused request's too.
      EXPECT_GE(api_->count("/api/state") - fetches, int(tc.statuses.size()));
      // Once the outcome dialog is up, the power button is enabled again.
      EXPECT_EQ(node("power")["disabled"], false);
      closeDialogs();
    }
  });
}

// About shows the stored mode and routing profile as raw values, tun and bypass-ru. Quit needs a
// confirmation: dismissing sends nothing, and confirming sends /api/quit with an empty object.
TEST_F(Settings, AboutShowsTheBuildAndQuitAsksFirst) {
  Json s = testing::emptyState();
  s["mode"] = "tun";
  s["routing_profile"] = "bypass-ru";
  api_->setState(s);
  run([&] {
    selectTab(3);
    ASSERT_TRUE(waitNode("mode", [](const Json& n) { return n["selected"] == "весь трафик (TUN)"; }));
    tap("about", [&] { return dialogCount() == 1; });
    EXPECT_EQ(dump()["dialogs"][0]["title"], "TOLVO-VPN");
    EXPECT_TRUE(waitNode("dialog-message", [](const Json& n) {
      return n["text"] == "TOLVO-VPN\n2.5.115 (146)\nLinux · linux/amd64\ntun · bypass-ru";
    }));
    closeDialogs();
    tap("quit", [&] { return dialogShown("Выйти из TOLVO-VPN?"); });
    closeDialogs("dialog-dismiss");
    EXPECT_EQ(api_->count("/api/quit"), 0);
    tap("quit", [&] { return dialogShown("Выйти из TOLVO-VPN?"); });
    tapSends("dialog-confirm", "/api/quit");
    EXPECT_EQ(api_->seen("/api/quit").back().body, "{}");
  });
}

// The one thing the window does itself: granting the core its TUN rights, through the real
// capability tools (a stand-in pkexec runs them as the root the test runs as).
TEST_F(Settings, TheTunRightsButtonGrantsTheCoreItsCapabilities) {
  // setcap and the capability check need root, so the test skips for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  testkit::TempHome home;
  const std::string appDir = home.file(".tolvo-vpn-client");
  const std::string core = fakes::installFakeXray(home.path());
  bin_.script("pkexec", "echo \"$@\" >> '" + home.file("pkexec.log") + "'\nexec \"$@\"");
  std::atomic<int> ensured{0};
  std::atomic<bool> failCore{false};
  opts_.appDir = appDir;
  // Counts each call and fails when the window passes any folder other than appDir, or once
  // failCore is set.
  opts_.ensureCore = [&](const std::string& dir) -> base::Status {
    ++ensured;
    if (dir != appDir) return base::Error("другая папка: " + dir);
    if (failCore) return base::Error("xray не скачан");
    return {};
  };
  // The fake core starts without the capability, so the first tap must grant it.
  ASSERT_FALSE(host::hasNetAdminCap(core));
  run([&] {
    selectTab(3);
    tap("tun-rights", [&] { return dialogShown("весь трафик: права root установлены"); });
    EXPECT_TRUE(host::hasNetAdminCap(core));
    EXPECT_TRUE(home.read("pkexec.log").find(core) != std::string::npos);
    closeDialogs();
    // The second tap reports the rights as already present.
    tap("tun-rights", [&] { return dialogShown("весь трафик: права root уже есть"); });
    closeDialogs();
    // With ensureCore failing, its error text appears in a dialog titled Ошибка.
    failCore = true;
    tap("tun-rights", [&] { return dialogShown("xray не скачан"); });
    EXPECT_EQ(dump()["dialogs"][0]["title"], "Ошибка");
    closeDialogs();
    // ensureCore ran once per tap, the failing one included.
    EXPECT_EQ(ensured, 3);
  });
}

}  // namespace
}  // namespace tolvo::desktop
