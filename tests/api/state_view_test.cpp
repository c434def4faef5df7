#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "api_fixture.h"
#include "base/json.h"
#include "subscription/device_note.h"

namespace tolvo::api {
namespace {

class StateView : public ::testing::Test, public ApiServerFixture {
 protected:
  base::Json fetch() {
    auto res = call("GET", "/api/state");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto j = base::parseJSON(res->body);
    EXPECT_TRUE(j.has_value()) << res->body;
    return j.value_or(base::Json());
  }
};

TEST_F(StateView, EveryKeyInOrderForAStoppedClient) {
  const std::vector<std::string> keys = {"subs",
                                         "active_id",
                                         "sysproxy",
                                         "bypass_ru",
                                         "auto_refresh",
                                         "prefer_fastest",
                                         "auto_update",
                                         "auto_start",
                                         "mode",
                                         "routing_profile",
                                         "auto_connect",
                                         "tun_supported",
                                         "tun_caps",
                                         "status",
                                         "running",
                                         "nodes",
                                         "selected",
                                         "connected",
                                         "platform",
                                         "latency_ms",
                                         "app_version",
                                         "app_version_name",
                                         "expire_at",
                                         "days_left",
                                         "used_gb",
                                         "traffic_gb",
                                         "account_enabled",
                                         "block_reason",
                                         "devices_used",
                                         "ip_limit",
                                         "cabinet_url",
                                         "account_name",
                                         "account_chip",
                                         "account_plan",
                                         "account_expiry",
                                         "account_devices",
                                         "account_traffic",
                                         "quota_pct",
                                         "account_admin",
                                         "auto_failover",
                                         "tls_fragment",
                                         "allow_udp",
                                         "allow_tcp",
                                         "confirm_disconnect",
                                         "connected_at_ms",
                                         "session_up",
                                         "session_down",
                                         "underlay",
                                         "metered"};
  base::Json j = fetch();
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(j["subs"].is_null());
  EXPECT_EQ(j["nodes"], base::Json::array());
  EXPECT_EQ(j["selected"], "");
  EXPECT_EQ(j["connected"], "");
  EXPECT_EQ(j["status"], "Отключено");
  EXPECT_EQ(j["platform"], "Linux");
  EXPECT_EQ(j["app_version"], 146);
  EXPECT_EQ(j["app_version_name"], "2.5.115");
  EXPECT_EQ(j["tun_supported"], true);
  EXPECT_EQ(j["devices_used"], -1);
  for (const char* zero : {"connected_at_ms", "session_up", "session_down"}) EXPECT_EQ(j[zero], 0) << zero;
  EXPECT_EQ(j["underlay"], "");
}

TEST_F(StateView, EachReplyFollowsTheStateItWasAskedIn) {
  const std::string a1 = "vless://00000000-0000-0000-0000-000000000001@a.example:443?security=tls#a";
  const std::string b1 = "vless://00000000-0000-0000-0000-000000000002@b.example:443?security=tls#b";
  const std::string b2 = "vless://00000000-0000-0000-0000-000000000002@b2.example:443?security=tls#b";
  {
    std::lock_guard lock(a.mu);
    a.state.SubsNil = false;
    a.state.Subs = {{.ID = "1", .URL = "https://one.example/s", .Nodes = {a1}},
                    {.ID = "2", .URL = "https://two.example/s", .Nodes = {b1}}};
  }
  struct Step {
    const char* name;
    std::function<void(app::State&)> change;
  };
  const Step steps[] = {
      {"nothing changed", [](app::State&) {}},
      {"another active subscription", [](app::State& s) { s.ActiveID = "2"; }},
      {"a link replaced in place", [&](app::State& s) { s.Subs[1].Nodes[0] = b2; }},
      {"a working pool set", [&](app::State& s) { s.Subs[1].Filtered = {b2}; }},
      {"a label", [](app::State& s) { s.Subs[0].Label = "Жук"; }},
      {"a chosen link", [&](app::State& s) { s.Subs[1].ActiveRaw = b2; }},
      {"an option", [](app::State& s) { s.Mode = "tun"; }},
      {"the list emptied", [](app::State& s) { s.Subs.clear(); }},
      {"no list at all", [](app::State& s) { s.SubsNil = true; }},
  };
  for (const auto& step : steps) {
    std::string want;
    {
      std::lock_guard lock(a.mu);
      step.change(a.state);
      a.status = std::string("после: ") + step.name;
      want = base::dumpJSON(stateViewLocked(a), -1) + "\n";
    }
    auto res = call("GET", "/api/state");
    ASSERT_TRUE(res) << step.name;
    EXPECT_EQ(res->body, want) << step.name;
    EXPECT_NE(res->body.find(step.name), std::string::npos) << step.name;
  }
}

TEST_F(StateView, EmptyListAfterTheLastSubscriptionWasRemoved) {
  {
    std::lock_guard lock(a.mu);
    a.state.SubsNil = false;
  }
  EXPECT_EQ(fetch()["subs"], base::Json::array());
}

TEST_F(StateView, SelectedAndConnectedFollowTheRunningTunnel) {
  {
    std::lock_guard lock(a.mu);
    a.state.Subs = {app::Sub{.ID = "1", .Nodes = {"n1", "n2"}, .ActiveRaw = "n1"},
                    app::Sub{.ID = "2", .Nodes = {"m1"}, .ActiveRaw = "m1"}};
    a.state.ActiveID = "2";
    a.latMs = {{"m1", 42}, {"n1", -1}};
  }
  base::Json j = fetch();
  EXPECT_EQ(j["selected"], "m1");
  EXPECT_EQ(j["connected"], "");
  EXPECT_EQ(j["latency_ms"]["m1"], 42);
  EXPECT_EQ(j["latency_ms"]["n1"], -1);
  EXPECT_EQ(j["subs"].size(), 2u);

  {
    std::lock_guard lock(a.mu);
    a.alive = true;
    a.connectedRaw = "  n2 \n";
    a.connectedAt = 1234;
  }
  j = fetch();
  EXPECT_EQ(j["connected"], "n2");
  EXPECT_EQ(j["selected"], "n2");
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["connected_at_ms"], 1234);

  {
    std::lock_guard lock(a.mu);
    a.connectedRaw.clear();
  }
  EXPECT_EQ(fetch()["connected"], "m1");
}

TEST_F(StateView, UnparsableWorkingLinksAreLeftOutOfNodes) {
  const std::string good =
      "vless://11111111-2222-3333-4444-555555555555@a.example:8443?security=reality#Франкфурт";
  {
    std::lock_guard lock(a.mu);
    a.state.Subs = {app::Sub{.ID = "1", .Nodes = {"garbage", good, "vless://@"}}};
    a.state.SubsNil = false;
  }
  base::Json j = fetch();
  ASSERT_EQ(j["nodes"].size(), 1u);
  EXPECT_EQ(j["nodes"][0]["raw"], good);
  EXPECT_EQ(j["nodes"][0]["host"], "a.example");
  EXPECT_EQ(j["nodes"][0]["port"], 8443);
  EXPECT_EQ(j["nodes"][0]["name"], "Франкфурт");
  EXPECT_EQ(j["subs"][0]["nodes"].size(), 3u);
}

TEST_F(StateView, InvalidUtf8InTheStatusIsReplaced) {
  a.setStatus("Ошибка: \xD0");  // a letter cut in half
  EXPECT_EQ(fetch()["status"], "Ошибка: \xEF\xBF\xBD");
}

TEST_F(StateView, DeviceNoteStandsInForTheStatusWhileTheCoreIsDown) {
  a.setStatus("Отключено");
  subscription::setDeviceNote("  Устройства: 2/3 \n");
  EXPECT_EQ(fetch()["status"], "Устройства: 2/3");
  {
    std::lock_guard lock(a.mu);
    a.alive = true;
    a.status = "Подключено";
  }
  EXPECT_EQ(fetch()["status"], "Подключено");
  {
    std::lock_guard lock(a.mu);
    a.alive = false;
  }
  subscription::setDeviceNote("");
  EXPECT_EQ(fetch()["status"], "Подключено");
}

}  // namespace
}  // namespace tolvo::api
