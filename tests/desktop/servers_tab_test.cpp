// The servers tab: rows painted from the copy, and the buttons' requests against the stand-in API.
#include "desktop/servers_tab.h"

#include "desktop/window_fixture.h"

namespace tolvo::desktop {
namespace {

using testing::nodeRecord;

TEST(ProtocolLabel, NamesTheTransport) {
  struct Case {
    std::map<std::string, std::string> q;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "VLESS · Vision"},
      {{{"type", "grpc"}}, "GRPC · REALITY"},
      {{{"type", "ws"}, {"security", "tls"}}, "WS · TLS"},
      {{{"type", "XHTTP"}, {"security", "TLS"}}, "XHTTP · CDN"},
      {{{"type", "xhttp"}}, "XHTTP · REALITY"},
      {{{"type", ""}, {"security", "none"}}, "TCP · NONE"},
      // Upper case is every letter's, not only the ASCII ones.
      {{{"type", "квик"}, {"security", "ŕeality"}}, "КВИК · ŔEALITY"},
  };
  for (const auto& tc : cases) {
    UiNode n;
    n.q = tc.q;
    EXPECT_EQ(protocolLabel(n), tc.want) << Json(tc.q).dump();
  }
}

class ServersTab : public WindowTest {
 protected:
  // Three links, two of them with the same text, in one stored subscription.
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    Json s = testing::emptyState();
    s["subs"] = Json::array({Json{{"id", "s1"}, {"url", "https://sub.example/a"}, {"nodes", Json::array()}}});
    s["active_id"] = "s1";
    s["nodes"] = Json::array(
        {nodeRecord("Амстердам", "nl.example", "vless://nl", {{"type", "ws"}, {"security", "tls"}}),
         nodeRecord("", "de.example", "vless://de"), nodeRecord("Дубль", "x.example", "vless://dup"),
         nodeRecord("Дубль", "x.example", "vless://dup")});
    s["selected"] = "vless://de";
    s["latency_ms"] = Json{{"vless://nl", 80}, {"vless://dup", 300}};
    api_->setState(s);
  }
};

TEST_F(ServersTab, RowsShowNameTransportAndStateAndAPollThatChangesNothingDrawsNothing) {
  run([&] {
    ASSERT_TRUE(waitText("server-count", "4 ключ(ей)"));
    selectTab(1);
    ASSERT_TRUE(waitNode("server-row:0", [](const Json& n) { return n["drawn"].get<bool>(); }));
    auto text = [&](const std::string& name) { return node(name)["text"].get<std::string>(); };
    EXPECT_EQ(text("server-name:0"), "Амстердам");
    EXPECT_EQ(node("server-name:0")["bold"], false);
    EXPECT_EQ(text("server-proto:0"), "WS · TLS");
    EXPECT_EQ(text("server-state:0"), "80 мс");
    EXPECT_EQ(node("server-state:0")["color"], "#34D399");
    // No name: the host; the selected one is bold and "выбран" while not running.
    EXPECT_EQ(text("server-name:1"), "de.example");
    EXPECT_EQ(node("server-name:1")["bold"], true);
    EXPECT_EQ(text("server-state:1"), "выбран");
    EXPECT_EQ(node("server-state:1")["color"], "#FBBF24");
    EXPECT_EQ(text("server-proto:1"), "VLESS · Vision");
    EXPECT_EQ(text("server-state:2"), "300 мс");
    EXPECT_EQ(node("server-state:2")["color"], "#FF6B8A");
    EXPECT_EQ(text("server-state:3"), "300 мс");

    // Rebuilt from an unchanged copy every 2 s, the list keeps its places and draws no frame.
    App& app = *App::current();
    ASSERT_TRUE(waitFor([&] { return app.sleeping(); }));
    const uint64_t frames = app.framesDrawn();
    const int polls = api_->count("/api/state");
    ASSERT_TRUE(waitFor([&] { return api_->count("/api/state") >= polls + 2 && app.sleeping(); },
                        std::chrono::seconds(20)));
    EXPECT_EQ(app.framesDrawn(), frames);
    EXPECT_TRUE(node("server-on:3")["drawn"].get<bool>());

    // Connected: the selected row says "активен" even when another link is connected.
    Json s = api_->state();
    s["running"] = true;
    s["connected"] = "vless://nl";
    api_->setState(s);
    EXPECT_TRUE(waitText("server-state:1", "активен"));
    EXPECT_EQ(node("server-state:1")["color"], "#34D399");
  });
}

TEST_F(ServersTab, ButtonsSendTheirRequestsAndARefusedSelectSendsNoConnect) {
  api_->setPing({{"vless://nl", 40}, {"vless://de", 25}});
  run([&] {
    selectTab(1);
    ASSERT_TRUE(waitNode("server-row:3", [](const Json& n) { return n["drawn"].get<bool>(); }));
    tapSends("ping", "/api/ping");
    EXPECT_EQ(api_->seen("/api/ping").back().body, "{}");
    EXPECT_TRUE(waitText("server-state:0", "40 мс"));
    EXPECT_TRUE(waitText("server-state:2", "ошибка"));

    tapSends("ping-fastest", "/api/ping");
    EXPECT_EQ(Json::parse(api_->seen("/api/ping").back().body), (Json{{"fastest", true}}));
    // The fastest is de, which was selected already; the bold row stays.
    EXPECT_TRUE(waitNode("server-name:1", [](const Json& n) { return n["bold"] == true; }));

    // The fourth row acts on its own link, though the third has the same text.
    tapSends("server-select:3", "/api/select");
    EXPECT_EQ(Json::parse(api_->seen("/api/select").back().body), (Json{{"raw", "vless://dup"}}));
    EXPECT_TRUE(waitNode("server-name:3", [](const Json& n) { return n["bold"] == true; }));
    EXPECT_EQ(api_->count("/api/connect"), 0);

    tapSends("server-on:0", "/api/connect");
    auto selects = api_->seen("/api/select");
    EXPECT_EQ(Json::parse(selects.back().body), (Json{{"raw", "vless://nl"}}));
    EXPECT_EQ(Json::parse(api_->seen("/api/connect").back().body),
              (Json{{"filter", false}, {"fastest", false}}));
    EXPECT_TRUE(waitText("server-state:0", "активен"));

    api_->reply("/api/select", {400, "ключ не найден\n", "text/plain"});
    const int selectsBefore = api_->count("/api/select");
    tapSends("server-on:1", "/api/select", selectsBefore + 1);
    EXPECT_TRUE(waitDialog("ключ не найден"));
    EXPECT_EQ(api_->count("/api/connect"), 1);
  });
}

TEST_F(ServersTab, NoNodesSayWhereServersComeFrom) {
  api_->setState(testing::emptyState());
  run([&] {
    ASSERT_TRUE(waitText("server-count", "Нет ключей — добавьте подписку"));
    EXPECT_EQ(node("server-empty")["text"], "Ключи появятся после подписки");
    EXPECT_TRUE(node("server-row:0").is_null());
  });
}

}  // namespace
}  // namespace tolvo::desktop
