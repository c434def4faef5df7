#include "app/state.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/sealed_state.h"
#include "kit/temp_home.h"

namespace tolvo::app {
namespace {

TEST(State, NormalisationTable) {
  struct Case {
    const char* name;
    std::string json;
    bool autostartExists;
    std::function<void(const State&)> check;
  };
  const Case cases[] = {
      {"capital Tun", R"({"mode":"Tun","sysproxy":true})", false,
       [](const State& s) {
         EXPECT_EQ(s.Mode, "tun");
         EXPECT_FALSE(s.SysProxy);
       }},
      {"proxy keeps sysproxy", R"({"mode":"proxy","sysproxy":true})", false,
       [](const State& s) { EXPECT_TRUE(s.SysProxy); }},
      {"antifilter", R"({"routing_profile":"antifilter","bypass_ru":true})", false,
       [](const State& s) {
         EXPECT_EQ(s.RoutingProfile, "proxy-all");
         EXPECT_FALSE(s.bypassRu());
       }},
      {"empty profile with bypass", R"({"routing_profile":"","bypass_ru":true})", false,
       [](const State& s) { EXPECT_EQ(s.RoutingProfile, "bypass-ru"); }},
      {"unknown profile", R"({"routing_profile":"x"})", false,
       [](const State& s) { EXPECT_EQ(s.RoutingProfile, "proxy-all"); }},
      {"udp and tcp both off", R"({"allow_udp":false,"allow_tcp":false})", false,
       [](const State& s) {
         EXPECT_TRUE(s.allowUdp());
         EXPECT_TRUE(s.allowTcp());
       }},
      {"udp off stays off", R"({"allow_udp":false})", false,
       [](const State& s) { EXPECT_FALSE(s.allowUdp()); }},
      {"absent auto_start, entry exists", "{}", true, [](const State& s) { EXPECT_TRUE(s.autoStart()); }},
      {"absent auto_start, no entry", "{}", false, [](const State& s) { EXPECT_FALSE(s.autoStart()); }},
      {"explicit auto_start false", R"({"auto_start":false})", true,
       [](const State& s) { EXPECT_FALSE(s.autoStart()); }},
      {"absent options take their defaults", "{}", false,
       [](const State& s) {
         for (auto o :
              {s.AutoRefresh, s.PreferFastest, s.AutoUpdate, s.AccountEnabled, s.AutoFailover, s.TlsFragment})
           EXPECT_EQ(o, std::optional<bool>(true));
         EXPECT_EQ(s.ConfirmDisconnect, std::optional<bool>(false));
         EXPECT_EQ(s.BypassRu, std::optional<bool>(false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stateFromJson(c.json);
    ASSERT_TRUE(s.ok());
    normalizeState(*s, c.autostartExists);
    c.check(*s);
  }
}

TEST(State, LabelThatRepeatsAVlessNameIsCleared) {
  struct Case {
    std::string label;
    std::string want;
  };
  const std::vector<std::string> nodes = {
      "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls#%20Frankfurt%20",
      "hy2://user:pass@b.example:443#Amsterdam", "not a link#Riga"};
  const Case cases[] = {
      {"Frankfurt", ""},                                   // a VLESS name, trimmed
      {"  Frankfurt ", ""},   {"Amsterdam", "Amsterdam"},  // a Hysteria2 name stays
      {"Riga", "Riga"},                                    // an unparsable link has no name
      {"Мой VPN", "Мой VPN"},
  };
  for (const auto& c : cases) {
    State s;
    s.Subs = {Sub{.ID = "1", .Label = c.label, .Nodes = nodes}};
    normalizeState(s, false);
    EXPECT_EQ(s.Subs[0].Label, c.want) << c.label;
  }
}

TEST(State, DecodeRefusesWrongTypes) {
  for (const char* bad : {R"({"mode":1})", R"({"subs":{}})", R"({"expire_at":"x"})", R"({"expire_at":1.5})",
                          R"({"subs":[{"nodes":[1]}]})", "[]", "not json"})
    EXPECT_FALSE(stateFromJson(bad).ok()) << bad;
  EXPECT_TRUE(stateFromJson(R"({"unknown_key":[1,2]})").ok());
  // Nesting far past any real state is refused as such, before a tree of it is built.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(stateFromJson(R"({"unknown_key":)" + nested(127) + "}").ok());
  auto deep = stateFromJson(R"({"unknown_key":)" + nested(100'000) + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "state: слишком глубокая вложенность");
}

// The file form: key order, omitted empty keys, null versus empty list, HTML escaping.
TEST(State, GoldenFile) {
  State s = defaultState();
  normalizeState(s, false);
  EXPECT_EQ(stateFileText(s), R"({
  "subs": null,
  "active_id": "",
  "sysproxy": false,
  "bypass_ru": false,
  "auto_refresh": true,
  "prefer_fastest": true,
  "auto_update": true,
  "auto_start": false,
  "mode": "tun",
  "routing_profile": "proxy-all",
  "auto_connect": false,
  "account_enabled": true,
  "devices_used": -1,
  "auto_failover": true,
  "tls_fragment": true,
  "allow_udp": true,
  "allow_tcp": true,
  "confirm_disconnect": false
})");

  Sub sub;
  sub.ID = "1700000000000000000";
  sub.URL = "https://h.example/s?a=1&b=<2>";
  sub.Label = "Мой";
  sub.Nodes = {"vless://x@h:1#a"};
  sub.ExpireAt = 5;
  s.Subs = {sub};
  s.SubsNil = false;
  s.LatCache = {{"z", {10, 20}}, {"a", {1, 2}}};
  s.UsedGb = 1.5;
  std::string text = stateFileText(s);
  EXPECT_NE(text.find(R"("subs": [
    {
      "id": "1700000000000000000",
      "url": "https://h.example/s?a=1\u0026b=\u003c2\u003e",
      "label": "Мой",
      "nodes": [
        "vless://x@h:1#a"
      ],
      "active_raw": "",
      "expire_at": 5
    }
  ],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("used_gb": 1.5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("lat_cache": {
    "a": {
      "ms": 1,
      "at": 2
    },
    "z": {)"),
            std::string::npos)
      << text;

  // What was written reads back the same.
  auto back = stateFromJson(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(stateFileText(*back), text);

  s.Subs.clear();
  EXPECT_NE(stateFileText(s).find("\"subs\": [],"), std::string::npos);
}

TEST(State, ActiveSubscriptionFallsBackToTheFirst) {
  State s;
  EXPECT_EQ(s.activeSub(), nullptr);
  s.Subs = {Sub{.ID = "1"}, Sub{.ID = "2"}};
  s.ActiveID = "2";
  EXPECT_EQ(s.activeSub()->ID, "2");
  s.ActiveID = "stale";
  EXPECT_EQ(s.activeSub()->ID, "1");
}

TEST(State, WorkingNodes) {
  struct Case {
    std::vector<std::string> nodes, filtered, want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "a", "c"}, {"c", "a", "c"}},  // order of filtered, duplicates kept
      {{"a", "b"}, {"x", "b"}, {"b"}},
      {{"a", "b"}, {"x", "y"}, {"a", "b"}},  // none still present: all nodes
      {{"a", "b"}, {}, {"a", "b"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    Sub s;
    s.Nodes = c.nodes;
    s.Filtered = c.filtered;
    EXPECT_EQ(s.workingNodes(), c.want);
    EXPECT_EQ(s.Filtered, c.filtered);
  }
}

class LoadAndSave : public ::testing::Test {
 protected:
  testkit::TempHome home;
  std::string dir = home.file(".tolvo-vpn-client");
  void SetUp() override { std::filesystem::create_directories(dir); }
  std::string rel(const std::string& name) const { return ".tolvo-vpn-client/" + name; }
};

TEST_F(LoadAndSave, FirstStartIsWritableWithDefaults) {
  auto l = loadState(dir);
  EXPECT_TRUE(l.writable);
  EXPECT_EQ(l.state.Mode, "tun");
  EXPECT_EQ(l.state.DevicesUsed, -1);
}

TEST_F(LoadAndSave, UnreadableStateBlocksSavingUntilASubscriptionIsKept) {
  home.write(rel("state.json.enc"), "garbage that is not sealed", 0600);
  home.write(rel("state.key"), std::string(32, 'k'), 0600);
  auto l = loadState(dir);
  EXPECT_FALSE(l.writable);

  App a;
  base::ManualClock clock(1'700'000'123'000);
  a.clock = &clock;
  a.dir = dir;
  a.state = l.state;
  a.diskWritable = l.writable;
  auto blocked = a.saveErr();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "настройки заблокированы");
  EXPECT_EQ(home.read(rel("state.json.enc")), "garbage that is not sealed");
  EXPECT_EQ(a.status, "Отключено");

  a.state.Subs.push_back(Sub{.ID = "1", .URL = "https://h.example/s"});
  ASSERT_TRUE(a.saveErr().ok());
  EXPECT_EQ(a.status, "Восстановил сохранение (подписка)");
  EXPECT_EQ(home.read(rel("state.json.enc.broken.1700000123")), "garbage that is not sealed");
  EXPECT_EQ(home.read(rel("state.key.broken.1700000123")), std::string(32, 'k'));
  auto again = loadState(dir);
  EXPECT_TRUE(again.writable);
  ASSERT_EQ(again.state.Subs.size(), 1u);
  EXPECT_EQ(again.state.Subs[0].URL, "https://h.example/s");
}

TEST_F(LoadAndSave, SaveFailureSetsTheStatus) {
  home.write(rel("state.key"), std::string(31, 'k'), 0600);
  App a;
  a.dir = dir;
  a.diskWritable = true;
  a.state = defaultState();
  EXPECT_FALSE(a.saveErr().ok());
  EXPECT_EQ(a.status.rfind("Не удалось сохранить настройки: не удалось сохранить state (шифрование): ", 0),
            0u);
}

TEST(StatusLine, ShortErr) {
  struct Case {
    std::string in, want;
  };
  const std::string cyr(39, 'a');  // 39 ASCII bytes, then two-byte letters straddle byte 80
  const Case cases[] = {
      {"первая\nвторая", "первая"},
      {"\nкоротко", "\nкоротко"},
      {std::string(100, 'x'), std::string(80, 'x') + "…"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {cyr + "жжжжжжжжжжжжжжжжжжжжжжжж",
       cyr + "жжжжжжжжжжжжжжжжжжжж" + "…"},  // 39 + 40 bytes, cut before byte 80
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(base::Error(c.in)), c.want);
  EXPECT_EQ(shortErr(base::Error::wrap("connect", base::Error("refused"))), "connect: refused");
}

TEST(StatusLine, NewIdIsNanosecondsInDecimal) {
  std::string a = newID(), b = newID();
  EXPECT_EQ(a.size(), 19u);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolvo::app
