// The window against a stand-in control API under Xvfb with openbox: the state loop paints the
// copy, the power button sends its requests, refusals and time-outs end in the error dialog,
// closing hides, a show signal raises, the quit flag ends the run.
#include "desktop/format.h"
#include "desktop/main_tab.h"
#include "desktop/window_fixture.h"

namespace tolvo::desktop {
namespace {

// A single subscription record; states that carry it count as having a subscription, so the
// power-button cases reach a request instead of the add-a-subscription dialog that the empty state
// gives.
const Json kOneSub = Json::array({Json{{"id", "s1"}, {"url", "https://sub.example/a"}}});
// Two nodes: one named with a flag, and one with empty name and host; the "in progress" case
// selects the latter and expects it to read as "VPN", so an empty name and host fall back to that
// word.
const Json kNodes =
    Json::array({Json{{"name", "Амстердам 🇳🇱"}, {"host", "nl.example"}, {"raw", "vless://nl"}},
                 Json{{"name", ""}, {"host", ""}, {"raw", "vless://anon"}}});

using Window = WindowTest;

TEST_F(Window, TheStateLoopPaintsEachRecordAndTheStatusClassShowsInPixels) {
  struct Case {
    const char* name;
    Json state;
    std::string status, hint, node, nodeColor, plan, planColor, expiryColor, traffic, power;
    std::vector<std::string> boxFills;  // the connected status pulses between two
    // Expected value of the quota node's visible flag for this record.
    bool quotaShown;
  };
  const std::vector<Case> cases = {
      {"idle",
       testing::emptyState(),
       "Отключено",
       "Добавьте подписку из Telegram-бота",
       "Ключ не выбран · пинг ещё нет",
       "#7A8FA8",
       "Тариф: —",
       "#7A8FA8",
       "#7A8FA8",
       "VPN выкл · только браузер",
       "ВКЛ",
       {"#001028"},
       false},
      {"failed",
       stateWith({{"subs", kOneSub},
                  {"nodes", kNodes},
                  {"selected", "vless://nl"},
                  {"connected", "vless://anon"},
                  {"latency_ms", Json{{"vless://nl", 80}}},
                  {"status", "● Не удалось подключиться"},
                  {"mode", "tun"},
                  {"expire_at", 1},
                  {"days_left", 2},
                  {"quota_pct", 42}}),
       "Не удалось подключиться",
       "Амстердам 🇳🇱 · нажмите Вкл или быстрый сервер",
       "Амстердам 🇳🇱 · 80 мс",
       "#34D399",
       "Тариф: загрузка…",
       "#34D399",
       "#FF6B8A",
       "Нет активного соединения",
       "ВКЛ",
       {"#280818"},
       true},
      {"in progress",
       stateWith({{"subs", kOneSub},
                  {"nodes", kNodes},
                  {"selected", "vless://anon"},
                  {"latency_ms", Json{{"vless://anon", -1}}},
                  {"status", "Переподключение…"},
                  {"account_plan", " Про "},
                  {"account_admin", true},
                  {"expire_at", 1},
                  {"days_left", 2},
                  {"quota_pct", -1}}),
       "Переподключение…",
       "VPN · нажмите Вкл или быстрый сервер",
       "VPN · ошибка",
       "#FF6B8A",
       "Про",
       "#34D399",
       "#7A8FA8",
       "VPN выкл · только браузер",
       "ВКЛ",
       {"#281A08"},
       false},
      {"connected",
       stateWith({{"subs", kOneSub},
                  {"nodes", kNodes},
                  {"selected", "vless://nl"},
                  {"connected", " vless://nl "},
                  {"running", true},
                  {"status", ""},
                  {"latency_ms", Json{{"vless://nl", 300}}},
                  {"session_up", 1536},
                  {"session_down", 3 * 1024 * 1024}}),
       "Подключено",
       "",
       "Амстердам 🇳🇱 · 300 мс",
       "#FF6B8A",
       "Тариф: загрузка…",
       "#34D399",
       "#7A8FA8",
       "↑ " + humanBytes(1536) + " · ↓ " + humanBytes(3 * 1024 * 1024),
       "ВЫКЛ",
       {"#002A38", "#001A30"},
       true},
  };
  // The cases share one window, so each record replaces the last; waits rather than plain checks
  // keep a case from reading copy left over from the one before.
  run([&] {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      api_->setState(tc.state);
      // The status line is awaited first because it is the only field every case sets to something
      // different.
      EXPECT_TRUE(waitNode("status-text", [&](const Json& n) { return n["text"] == tc.status; }));
      if (!tc.hint.empty()) {
        EXPECT_TRUE(waitText("hint", tc.hint));
      } else {
        // An empty expected hint stands for the connected case: the hint must still name the node
        // but no longer invite a tap.
        EXPECT_TRUE(waitNode("hint", [](const Json& n) {
          auto t = n["text"].get<std::string>();
          return t.starts_with("Амстердам 🇳🇱 · ") && t.find("нажмите") == std::string::npos;
        }));
      }
      EXPECT_TRUE(waitText("node", tc.node));
      // Read without waiting: once the node line shows this case's text, the colours and texts
      // below are checked as they stand at that moment.
      EXPECT_EQ(node("node")["color"], tc.nodeColor);
      EXPECT_EQ(node("account-plan")["text"], tc.plan);
      EXPECT_EQ(node("account-plan")["color"], tc.planColor);
      EXPECT_EQ(node("account-expiry")["color"], tc.expiryColor);
      EXPECT_EQ(node("traffic")["text"], tc.traffic);
      EXPECT_EQ(node("power")["text"], tc.power);
      EXPECT_EQ(node("quota")["visible"], tc.quotaShown);
      auto fill = node("status-box")["fill"].get<std::string>();
      // The tree's fill must be one of the allowed values; the connected box pulses, so either of
      // its two colours passes.
      EXPECT_NE(std::find(tc.boxFills.begin(), tc.boxFills.end(), fill), tc.boxFills.end()) << fill;

      // The box as drawn: a point inside its right end, clear of the text.
      ASSERT_TRUE(waitNode("status-box", [](const Json& n) { return n["drawn"].get<bool>(); }));
      // The rect is x, y, width, height, as the arithmetic below uses it.
      auto r = node("status-box")["rect"];
      std::string name = tc.name;
      // Spaces become dashes so the screenshot name, e.g. "status-in-progress", has none.
      std::replace(name.begin(), name.end(), ' ', '-');
      bool matched = waitFor(
          [&] {
            auto img = screenshot("status-" + name);
            if (!img) return false;
            // Sample 16 px in from the right edge at half height, clear of the text; a rect of
            // [10, 100, 300, 40] samples the pixel at (294, 120).
            int x = int(r[0].get<float>() + r[2].get<float>() - 16),
                y = int(r[1].get<float>() + r[3].get<float>() / 2);
            // A point outside the captured image fails this try only; the wait takes another
            // screenshot.
            if (x < 0 || y < 0 || x >= img->Width || y >= img->Height) return false;
            // Pixels are RGBA, row after row, four bytes each, so the pixel at (x, y) starts at (y
            // * Width + x) * 4.
            const uint8_t* p = &img->Pixels[(size_t(y) * img->Width + x) * 4];
            // Alpha is set opaque whatever was captured, so only the three colour channels decide
            // the match.
            toolkit::Color c{p[0], p[1], p[2], 255};
            for (const auto& want : tc.boxFills)
              if (toolkit::formatColor(c) == want) return true;
            return false;
          },
          std::chrono::seconds(20));
      // Only the first fill is named in the message, though any listed fill would have passed.
      EXPECT_TRUE(matched) << "status box pixels never showed " << tc.boxFills.front();
    }
    // A routing choice painted from the record sends nothing.
    api_->setState(stateWith({{"routing_profile", "bypass-ru"}}));
    // The bypass-ru profile from the record shows as its Russian label, and painting that choice
    // must not be sent back as an options request.
    EXPECT_TRUE(
        waitNode("main-routing", [](const Json& n) { return n["selected"] == "РФ напрямую · вне VPN"; }));
    EXPECT_EQ(api_->count("/api/options"), 0);
  });
}

// The gap is 8 times the dump's scale, e.g. 12 px at scale 1.5, checked to within half a pixel.
TEST_F(Window, TheStatusBoxSitsOneGapBelowTheSeparatorOrTheCard) {
  // With wl-paste hidden the window sees the selections this test owns: plain words leave the
  // clipboard card hidden, a subscription URL brings it up.
  bin_.hide("wl-paste");
  own("primary", "");
  own("clipboard", "просто слова");
  run([&] {
    const float gap = 8 * dump()["scale"].get<float>();
    // How far below the bottom of upper the top of lower is drawn.
    auto below = [&](const std::string& lower, const std::string& upper) {
      Json d = dump();
      const Json *l = findNode(d, lower), *u = findNode(d, upper);
      if (!l || !u) return -1.f;
      // Top of lower minus the bottom edge (top plus height) of upper.
      return (*l)["rect"][1].get<float>() - (*u)["rect"][1].get<float>() - (*u)["rect"][3].get<float>();
    };
    ASSERT_TRUE(waitNode("status-box", [](const Json& n) { return n["drawn"] == true; }));
    EXPECT_EQ(node("clipboard-card")["visible"], false);
    // Without the card the status box sits one gap below the separator.
    EXPECT_NEAR(below("status-box", "main-separator"), gap, 0.5);
    own("clipboard", "https://sub.example/sub/abc");
    ASSERT_TRUE(waitNode("clipboard-card", [](const Json& n) { return n["drawn"] == true; }));
    // With the card shown it takes that place and pushes the status box one gap below itself.
    EXPECT_NEAR(below("clipboard-card", "main-separator"), gap, 0.5);
    EXPECT_NEAR(below("status-box", "clipboard-card"), gap, 0.5);
  });
}

// A truncated JSON body and a body where running is a string are each served in turn; neither may
// replace the copy painted from the last good record.
TEST_F(Window, APollThatFailsKeepsTheLastGoodCopy) {
  api_->setState(stateWith({{"subs", kOneSub}, {"nodes", kNodes}, {"selected", "vless://nl"}}));
  run([&] {
    ASSERT_TRUE(waitText("hint", "Амстердам 🇳🇱 · нажмите Вкл или быстрый сервер"));
    for (const char* body : {"{\"running\":tr", "{\"running\":\"yes\"}"}) {
      api_->setStateBody(body);
      int before = api_->count("/api/state");
      // Waiting for two more polls rather than one ensures at least one poll started after the bad
      // body was set, not one already in flight.
      ASSERT_TRUE(waitFor([&] { return api_->count("/api/state") >= before + 2; }, std::chrono::seconds(20)));
      EXPECT_EQ(node("hint")["text"], "Амстердам 🇳🇱 · нажмите Вкл или быстрый сервер");
      EXPECT_EQ(node("power")["text"], "ВКЛ");
    }
  });
}

TEST_F(Window, ThePowerButtonSendsItsRequestAndShowsARefusal) {
  struct Case {
    const char* name;
    Json state;
    std::string path;  // the request the tap sends, or empty for none
    std::string body;
    Canned reply;
    std::string dialog;  // a dialog holding this text, or empty for none
    // The tab expected to be selected after the tap; only the "no subscription" case expects a
    // switch, to tab 2.
    int tab = 0;
  };
  const std::vector<Case> cases = {
      {"connect refused",
       stateWith({{"subs", kOneSub}}),
       "/api/connect",
       "{\"fastest\":true,\"filter\":false}",
       {400, "нет рабочих ключей\n", "text/plain"},
       "нет рабочих ключей"},
      {"connect fails with an empty 500",
       stateWith({{"subs", kOneSub}}),
       "/api/connect",
       "{\"fastest\":true,\"filter\":false}",
       {500, "", "text/plain"},
       "500 Internal Server Error"},
      {"disconnect at once",
       stateWith({{"subs", kOneSub}, {"running", true}}),
       "/api/disconnect",
       "{}",
       {},
       ""},
      {"no subscription",
       testing::emptyState(),
       "",
       "",
       {},
       "Сначала добавьте подписку (вкладка «Подписки»).",
       2},
      {"disconnect asks first",
       stateWith({{"subs", kOneSub}, {"running", true}, {"confirm_disconnect", true}}),
       "",
       "",
       {},
       "Отключить VPN?"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api_ = std::make_unique<FakeApi>();
    api_->setState(tc.state);
    if (!tc.path.empty()) api_->reply(tc.path, tc.reply);
    run([&] {
      // The power button must first read ВЫКЛ for a running record and ВКЛ otherwise, so the tap
      // acts on the case's own state.
      const std::string want = tc.state["running"].get<bool>() ? "ВЫКЛ" : "ВКЛ";
      ASSERT_TRUE(
          waitNode("power", [&](const Json& n) { return n["text"] == want && n["drawn"].get<bool>(); }));
      // The first refresh has run once the hint shows the record.
      ASSERT_TRUE(waitNode("hint", [](const Json& n) { return n["text"] != "Добавьте подписку из бота"; }));
      // A loaded machine may drop a click that lands between frames; tap again until it is seen.
      auto tapped = [&] {
        // A tap is seen once its request reached the API, or, for cases that send nothing, once
        // its dialog is up.
        if (!tc.path.empty()) return api_->count(tc.path) >= 1;
        return holdsText(dump()["dialogs"], tc.dialog);
      };
      // At most four taps, each followed by up to five seconds of waiting for it to be seen.
      for (int i = 0; i < 4 && !tapped(); ++i) {
        click("power");
        waitFor(tapped, std::chrono::seconds(5));
      }
      if (!tc.path.empty()) {
        ASSERT_TRUE(waitFor([&] { return api_->count(tc.path) >= 1; }, std::chrono::seconds(20)));
        // Bodies are compared as parsed JSON, so key order and spacing don't matter.
        EXPECT_EQ(nlohmann::json::parse(api_->seen(tc.path)[0].body), nlohmann::json::parse(tc.body));
        // The completion fetched the state after the request.
        EXPECT_TRUE(waitNode("power", [](const Json& n) { return !n["disabled"].get<bool>(); }));
      }
      if (!tc.dialog.empty()) {
        EXPECT_TRUE(waitDialog(tc.dialog));
      } else {
        EXPECT_TRUE(dump()["dialogs"].empty()) << dump()["dialogs"].dump();
      }
      EXPECT_EQ(node("tabs")["selected"], tc.tab);
      // Neither action request other than the case's own may have been sent.
      for (const char* p : {"/api/connect", "/api/disconnect"})
        if (p != tc.path) {
          EXPECT_EQ(api_->count(p), 0) << p;
        }
    });
  }
}

// The connect reply is held, so only the window's own time-out can end the action; meanwhile
// polling must go on.
TEST_F(Window, AHungActionTimesOutWhileThePollGoesOn) {
  api_->setState(stateWith({{"subs", kOneSub}}));
  api_->hold("/api/connect");
  run(
      [&] {
        ASSERT_TRUE(waitNode("hint", [](const Json& n) { return n["text"] != "Добавьте подписку из бота"; }));
        click("power");
        ASSERT_TRUE(waitFor([&] { return api_->count("/api/connect") == 1; }, std::chrono::seconds(20)));
        EXPECT_TRUE(waitNode("power", [](const Json& n) { return n["disabled"].get<bool>(); }));
        EXPECT_TRUE(waitNode("status-text", [](const Json& n) { return n["text"] == "Быстрый ключ…"; }));
        // A second tap while busy sends nothing.
        click("power");
        // Counted after the second tap, so the check sees polls made while the action is still
        // busy.
        int polls = api_->count("/api/state");
        EXPECT_TRUE(waitFor([&] { return api_->count("/api/state") >= polls + 1; }, std::chrono::seconds(20)))
            << "the state poll waited behind the action";
        // Any dialog: the transport's own text of the time-out.
        EXPECT_TRUE(waitDialog(""));
        EXPECT_TRUE(waitNode("power", [](const Json& n) { return !n["disabled"].get<bool>(); }));
        // The tap made while busy must not have sent a second connect.
        EXPECT_EQ(api_->count("/api/connect"), 1);
        api_->release();
      },
      // The busy status lasts as long as the time-out: long enough to be seen on a loaded machine.
      10'000);
}

// Two rounds of close, hidden polling and show through the queue, then a last close; the run must
// end with the window still hidden.
TEST_F(Window, ClosingHidesAShowSignalRaisesAndQuitEndsTheRunHidden) {
  api_->setState(stateWith({{"subs", kOneSub}}));
  run([&] {
    ASSERT_TRUE(waitNode("power", [](const Json& n) { return n["drawn"].get<bool>(); }));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::string wid = targetWindow();
      ASSERT_FALSE(wid.empty());
      ASSERT_TRUE(testkit::closeWithAltF4(wid).ok());
      ASSERT_TRUE(waitFor([&] { return !dump()["visible"].get<bool>(); }, std::chrono::seconds(20)));
      EXPECT_TRUE(waitFor([&] { return windowId().empty(); }));
      // Hidden, the window keeps polling.
      int polls = api_->count("/api/state");
      EXPECT_TRUE(waitFor([&] { return api_->count("/api/state") >= polls + 1; }, std::chrono::seconds(20)));
      // Posting to the queue is the show signal; the window must become visible and mapped again.
      queue_.post();
      EXPECT_TRUE(waitFor([&] { return dump()["visible"].get<bool>() && !windowId().empty(); },
                          std::chrono::seconds(20)));
    }
    // Hidden once more, a quit ends the run without showing the window again.
    ASSERT_TRUE(testkit::closeWithAltF4(targetWindow()).ok());
    ASSERT_TRUE(waitFor([&] { return !dump()["visible"].get<bool>(); }, std::chrono::seconds(20)));
  });
}

TEST(GamesNotice, BuiltFromTheReply) {
  const std::string f80(80, 'x');
  const std::string split = std::string(79, 'y') + "ф";  // 81 bytes: byte 80 is inside the letter
  struct Case {
    Json reply;
    std::string want;
  };
  // Non-string or blank fields fall back to the default line; reconnected adds its suffix only
  // when it is boolean true; a filter error of 80 bytes stays whole, 81 bytes are cut to 80 plus
  // "…", and a cut landing inside the two-byte "ф" backs off to 79.
  const std::vector<Case> cases = {
      {Json::object(), "Игровой Режим: весь трафик + быстрый ключ"},
      {Json{{"status", "  "}, {"filter_error", 5}, {"reconnected", "true"}},
       "Игровой Режим: весь трафик + быстрый ключ"},
      {Json{{"status", " Готово "}, {"reconnected", true}}, "Готово · переподключено"},
      {Json{{"filter_error", f80}}, "Игровой Режим: весь трафик + быстрый ключ · фильтр: " + f80},
      {Json{{"filter_error", f80 + "z"}}, "Игровой Режим: весь трафик + быстрый ключ · фильтр: " + f80 + "…"},
      {Json{{"filter_error", split}},
       "Игровой Режим: весь трафик + быстрый ключ · фильтр: " + std::string(79, 'y') + "…"},
  };
  for (const auto& tc : cases) EXPECT_EQ(gamesNotice(tc.reply), tc.want) << tc.reply.dump();
}

// Latency bands checked at their edges: -1 is "ошибка" and Bad, 0 to 119 Good, 120 to 249 Slow,
// 250 and up Bad; a link with no entry reads "ещё нет" with class None.
TEST(Latency, TextAndClass) {
  UiState s;
  s.latency_ms = {{"a", -1}, {"b", 0}, {"c", 119}, {"d", 120}, {"e", 249}, {"f", 250}};
  struct Case {
    const char* link;
    std::string text;
    LatencyClass cls;
  };
  const std::vector<Case> cases = {
      {"none", "ещё нет", LatencyClass::None}, {"a", "ошибка", LatencyClass::Bad},
      {"b", "0 мс", LatencyClass::Good},       {"c", "119 мс", LatencyClass::Good},
      {"d", "120 мс", LatencyClass::Slow},     {"e", "249 мс", LatencyClass::Slow},
      {"f", "250 мс", LatencyClass::Bad}};
  for (const auto& tc : cases) {
    EXPECT_EQ(latencyText(s, tc.link), tc.text) << tc.link;
    EXPECT_EQ(latencyClass(s, tc.link), tc.cls) << tc.link;
  }
}

}  // namespace
}  // namespace tolvo::desktop
