// The subscription actions of the real client process, against the stand-in service at a panel
// address that this test's own network namespace puts on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/state.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "service_client.h"

namespace tolvo {
namespace {

using fakes::SubReply;

std::string vless(const std::string& host, const std::string& name) {
  return "vless://11111111-2222-3333-4444-555555555555@" + host + ":443?security=reality&pbk=k&sid=ab#" +
         name;
}

// Links whose JSON nests 100,000 levels deep: an xhttp extra and a phantom bundle around a good layer.
struct DeepLinks {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string good = vless("a.example", "a");
  std::string xhttp =
      "vless://11111111-2222-3333-4444-555555555555@x.example:443?type=xhttp&security=tls&extra={\"a\":" +
      deep + "}#x";
  std::string bundle =
      "tolvo-phantom://" +
      base::base64Encode(R"({"uris":{"reality":")" + good + R"("},"x":)" + deep + "}", base::B64::RawUrl) +
      "#p";
};

class ClientSubscriptions : public ServiceClientTest {};

TEST_F(ClientSubscriptions, ImportAddAgainRefuseAndRemove) {
  home.write(std::string(kDir) + "state.json",
             R"({"tolvo_public_id":"pub","tolvo_access":"acc","tolvo_refresh":"ref",
                 "control_origins":["http://192.0.2.11"],"last_good_control_origin":"http://192.0.2.11"})",
             0600);
  const std::vector<std::string> feed = {vless("a.example", "a"), vless("b.example", "b"),
                                         vless("c.example", "c")};
  serve("/sub/user/Acc1", feed, "Из файла");
  start();

  // Bodies that do not decode: the add refuses them, the other routes act as on no body, and
  // without a subscription the client stays as it was.
  for (const char* path : {"/api/add", "/api/remove", "/api/select", "/api/refresh"}) {
    for (const std::string& body : {std::string("not json"), std::string(10 << 20, 'x')}) {
      httplib::Client c("127.0.0.1", 17888);
      c.set_read_timeout(120);
      auto bad = c.Post(path, {{"X-TOLVO-Token", token()}}, body, "application/json");
      ASSERT_TRUE(bad) << path;
      if (std::string(path) == "/api/add") {
        EXPECT_EQ(bad->status, 400);
      }
    }
  }
  EXPECT_EQ(state()["subs"], nullptr);

  // A subscription file: its address is fetched, and the links and pool show in the state.
  auto r = post("/api/add", {{"content", "#profile-title: файл\nhttp://192.0.2.11/sub/user/Acc1\n"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"filtering\":true,\"nodes\":3,\"ok\":true}\n");
  base::Json st = state();
  ASSERT_EQ(st["subs"].size(), 1u) << st.dump();
  const std::string id = st["subs"][0]["id"];
  EXPECT_EQ(st["active_id"], id);
  EXPECT_EQ(st["subs"][0]["nodes"], base::Json(feed));
  EXPECT_EQ(st["subs"][0]["filtered"], base::Json(feed));
  EXPECT_EQ(st["subs"][0]["label"], "Из файла");
  ASSERT_EQ(st["nodes"].size(), 3u);
  EXPECT_EQ(st["nodes"][0]["raw"], feed[0]);
  EXPECT_EQ(st["selected"], st["subs"][0]["active_raw"]);
  // The add's filter ends with the links it kept: none of these servers is reachable here, so its
  // best guess keeps them all.
  ASSERT_TRUE(statusBecomes("Сохранено: Из файла · рабочих 3"));
  EXPECT_EQ(state()["subs"][0]["filtered"], base::Json(feed));

  // The same address again: one subscription, its first id, the new links.
  const std::vector<std::string> fresh = {vless("d.example", "d"), vless("e.example", "e")};
  serve("/sub/user/Acc1", fresh, "Новая");
  r = post("/api/add", {{"url", "http://192.0.2.11/sub/user/Acc1"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  st = state();
  ASSERT_EQ(st["subs"].size(), 1u) << st.dump();
  EXPECT_EQ(st["subs"][0]["id"], id);
  EXPECT_EQ(st["subs"][0]["nodes"], base::Json(fresh));
  EXPECT_EQ(st["subs"][0]["label"], "Новая");
  ASSERT_TRUE(statusBecomes("Сохранено: Новая · рабочих 2"));
  EXPECT_EQ(state()["subs"][0]["filtered"], base::Json(fresh));

  // The device limit: the 403 carries the service's refusal, and nothing is added.
  fake.setSubscription("/sub/user/Full", SubReply::refusal("device_limit", "Все слоты заняты",
                                                           "http://192.0.2.11/app/cabinet"));
  r = post("/api/add", {{"url", "http://192.0.2.11/sub/user/Full"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(base::parseJSON(r->body).valueOr(base::Json()),
            (base::Json{{"cabinet_url", "http://192.0.2.11/app/cabinet"},
                        {"code", "device_limit"},
                        {"error", "Все слоты заняты"},
                        {"ok", false}}))
      << r->body;
  EXPECT_EQ(state()["subs"].size(), 1u);

  // Removing the last subscription ends its one-key session; the control origins stay.
  r = post("/api/remove", base::Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  st = state();
  EXPECT_EQ(st["subs"], base::Json::array());
  EXPECT_EQ(st["active_id"], "");
  EXPECT_EQ(st["status"], "Подписка удалена");

  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10'000), 0);
  client.reset();
  auto stored = app::peekState(home.file(".tolvo-vpn-client"));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->Subs.empty());
  EXPECT_EQ(stored->TolvoPublicID, "");
  EXPECT_EQ(stored->TolvoAccess, "");
  EXPECT_EQ(stored->TolvoRefresh, "");
  EXPECT_EQ(stored->ControlOrigins, std::vector<std::string>{"http://192.0.2.11"});
  EXPECT_EQ(stored->LastGoodControlOrigin, "http://192.0.2.11");
}

TEST_F(ClientSubscriptions, StartUpRefreshesTheActiveSubscriptionThenTheAccount) {
  const std::string old = vless("old.example", "old");
  home.write(std::string(kDir) + "state.json",
             R"({"subs":[{"id":"s1","url":"http://192.0.2.11/sub/user/Acc1","label":"Старая","nodes":[")" +
                 old + R"("],"active_raw":")" + old + R"("}],"active_id":"s1"})",
             0600);
  const std::vector<std::string> feed = {vless("a.example", "a"), vless("b.example", "b")};
  serve("/sub/user/Acc1", feed, "Свежая");
  start();
  base::Json st;
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        st = state();
        return st.is_object() && st["subs"].size() == 1 && st["subs"][0]["nodes"] == base::Json(feed);
      },
      std::chrono::seconds(60)))
      << st.dump();
  EXPECT_EQ(st["subs"][0]["id"], "s1");
  EXPECT_EQ(st["subs"][0]["label"], "Свежая");
  EXPECT_NE(std::find(feed.begin(), feed.end(), st["subs"][0]["active_raw"].get<std::string>()), feed.end());
  // The account comes after the subscription's fetch.
  ASSERT_TRUE(testkit::waitFor([&] { return !fake.requestsTo("/pay/account/Acc1").empty(); },
                               std::chrono::seconds(60)));
  const auto all = fake.requests();
  size_t sub = all.size(), account = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/sub/user/Acc1" && sub == all.size()) sub = i;
    if (all[i].path == "/pay/account/Acc1" && account == all.size()) account = i;
  }
  EXPECT_LT(sub, account);
}

// A select that moves the tunnel to another link keeps that link as the chosen one: the refresh of
// the subscription that follows it starts from the link now connected, so its feed, even when it
// comes only after the reconnect, does not pull the choice back to the link the user left.
TEST_F(ClientSubscriptions, ASelectThatReconnectsKeepsItsLinkThroughTheRefreshAfterIt) {
  testkit::AcceptingListener one, two;
  auto at = [](int port, const std::string& name) {
    return "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
           "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#" + name;
  };
  const std::vector<std::string> feed = {at(one.port(), "a"), at(two.port(), "b")};
  writeState({{"subs",
               {{{"id", "s1"},
                 {"url", "http://192.0.2.11/sub/user/Sel"},
                 {"nodes", feed},
                 {"active_raw", feed[0]}}}},
              {"active_id", "s1"},
              {"mode", "proxy"},
              {"routing_profile", "proxy-all"}});
  serve("/sub/user/Sel", feed, "Первая");
  start();
  ASSERT_TRUE(
      testkit::waitFor([&] { return state()["subs"][0]["label"] == "Первая"; }, std::chrono::seconds(60)));

  // Up on whichever link the latency test finds faster; then the user picks the other one.
  auto r = post("/api/ping", {{"fastest", true}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(testkit::waitFor([&] { return state()["running"] == true; }, std::chrono::seconds(60)));
  const std::string left = state()["connected"];
  const std::string picked = left == feed[0] ? feed[1] : feed[0];
  serve("/sub/user/Sel", feed, "Вторая", true);

  r = post("/api/select", {{"raw", picked}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"reconnected\":true}\n");
  ASSERT_TRUE(testkit::waitFor([&] { return fake.held() > 0; }, std::chrono::seconds(60)));
  fake.releaseHeld();
  ASSERT_TRUE(
      testkit::waitFor([&] { return state()["subs"][0]["label"] == "Вторая"; }, std::chrono::seconds(60)));
  const base::Json st = state();
  EXPECT_EQ(st["connected"], picked);
  EXPECT_EQ(st["subs"][0]["active_raw"], picked);
}

TEST_F(ClientSubscriptions, HostileLinksAndBodiesLeaveTheClientAnswering) {
  const DeepLinks links;
  serve("/sub/user/Deep", {links.good, links.xhttp, links.bundle}, "Глубина");
  start();

  // The deep links are no links: the add keeps the good one, and its filter, which builds a probe
  // configuration for every link it keeps, runs to its end.
  auto r = post("/api/add", {{"url", "http://192.0.2.11/sub/user/Deep"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"filtering\":true,\"nodes\":1,\"ok\":true}\n");
  ASSERT_TRUE(statusBecomes("Сохранено: Глубина · рабочих 1"));
  EXPECT_EQ(state()["subs"][0]["nodes"], base::Json({links.good}));

  // A deep body is one that does not decode: nothing changes.
  for (const std::string& body : {links.deep, "{\"allow_udp\":false,\"x\":" + links.deep + "}"}) {
    httplib::Client c("127.0.0.1", 17888);
    c.set_read_timeout(120);
    auto o = c.Post("/api/options", {{"X-TOLVO-Token", token()}}, body, "application/json");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200) << o->body;
  }
  EXPECT_EQ(state()["allow_udp"], true);

  // A body without a declared size past the limit gets the refusal a declared one gets.
  httplib::Client c("127.0.0.1", 17888);
  c.set_read_timeout(120);
  const std::string chunk(1 << 20, ' ');
  size_t sent = 0;
  auto big = c.Post(
      "/api/options", {{"X-TOLVO-Token", token()}},
      [&](size_t, httplib::DataSink& sink) {
        if (sent >= (25u << 20)) {
          sink.done();
        } else {
          sink.write(chunk.data(), chunk.size());
          sent += chunk.size();
        }
        return true;
      },
      "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "request body too large\n");
  EXPECT_TRUE(state().is_object());
}

TEST_F(ClientSubscriptions, StoredDeepLinksAreLeftOutAtStart) {
  const DeepLinks links;
  const base::Json sub = {{"id", "s1"},
                          {"url", "http://192.0.2.11/sub/user/Gone"},
                          {"label", "Старая"},
                          {"nodes", {links.bundle, links.xhttp, links.good}},
                          {"filtered", {links.bundle, links.xhttp, links.good}},
                          {"active_raw", links.bundle}};
  home.write(std::string(kDir) + "state.json",
             base::dumpJSON(base::Json{{"subs", {sub}}, {"active_id", "s1"}}), 0600);
  start();
  const base::Json st = state();
  ASSERT_EQ(st["nodes"].size(), 1u) << st["nodes"].dump().substr(0, 200);
  EXPECT_EQ(st["nodes"][0]["raw"], links.good);
  EXPECT_EQ(st["subs"][0]["nodes"].size(), 3u);
}

}  // namespace
}  // namespace tolvo
