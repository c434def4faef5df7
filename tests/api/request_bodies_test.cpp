// Request bodies of every action route through the real control API server: the routes that take
// no body act alike whatever comes, the others read only the members they can, and the add action
// refuses only what the window's decoder would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "app/sealed_state.h"
#include "base/files.h"
#include "base/json.h"
#include "fakes/fake_service.h"
#include "fakes/service_access.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"

namespace tolvo::api {
namespace {

class RequestBodies : public ::testing::Test {
 protected:
  RequestBodies() {
    app::App& a = api.a;
    a.dir = app::appDir();
    EXPECT_TRUE(base::ensureDir(a.dir, 0700).ok());
    a.diskWritable = true;
    a.timings = testkit::scaledTimings(0.05);
    api.ctx.fetch.access = fakes::accessTo(fake, a.dir, tasks);
    // The desktop's proxy settings are not the test's to change.
    bin.hide("gsettings");
    api.client->set_read_timeout(120);
  }

  // The same App every call starts from: one subscription whose links end every action quickly
  // and alike (no core is installed).
  void reset() {
    tasks.join();
    ASSERT_TRUE(api.a.engineTasks.waitIdle(60'000));
    app::App& a = api.a;
    std::lock_guard lock(a.mu);
    app::State st = app::defaultState();
    st.Mode = "proxy";
    app::Sub s;
    s.ID = "s1";
    s.Label = "Своя";
    // The second one answers, so that the latency test has a best link to store.
    for (int port : {refusing.port(), live.port()})
      s.Nodes.push_back("vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
                        "?security=reality&pbk=k&sid=ab#n" + std::to_string(port));
    s.ActiveRaw = s.Nodes.front();
    st.Subs = {s};
    st.SubsNil = false;
    st.ActiveID = "s1";
    a.state = st;
    a.latMs.clear();
    a.status = "Отключено";
    a.wantConnected = false;
    ASSERT_TRUE(a.saveErr().ok());
  }

  // The reply and what the call left behind, once its tasks have ended.
  struct Outcome {
    int status = 0;
    std::string body;
    std::string state;
    std::string line;
    std::string before;  // the state the call started from
  };
  std::string stateText() {
    std::lock_guard lock(api.a.mu);
    base::Json st = app::stateToJson(api.a.state);
    st.erase("lat_cache");  // stamped with the time of the measurement
    return base::dumpJSON(st, -1);
  }
  Outcome call(const std::string& path, const std::string& body) {
    reset();
    const std::string before = stateText();
    auto r = api.client->Post(path.c_str(), {{"X-TOLVO-Token", ApiServerFixture::kToken}}, body,
                              "application/json");
    tasks.join();
    EXPECT_TRUE(api.a.engineTasks.waitIdle(60'000));
    Outcome o;
    o.before = before;
    if (!r) return o;
    o.status = r->status;
    o.body = r->body;
    // Measured times differ from one call to the next; whether a link answered does not.
    if (auto j = base::parseJSON(r->body); j && j->contains("results")) {
      for (auto& row : (*j)["results"])
        if (row["ms"].get<int64_t>() >= 0) row["ms"] = 0;
      if ((*j)["best_ms"].get<int64_t>() >= 0) (*j)["best_ms"] = 0;
      o.body = base::dumpJSON(*j, -1);
    }
    o.state = stateText();
    std::lock_guard lock(api.a.mu);
    o.line = api.a.status;
    return o;
  }

  testkit::TempHome home;
  testkit::FakeBin bin;
  testkit::RefusingPort refusing;
  testkit::AcceptingListener live;
  fakes::FakeService fake;
  ApiServerFixture api;
  fakes::JoinableTasks tasks;
};

// Every member any route reads, with a value of the wrong type.
const std::string kWrongTypes =
    R"({"url":5,"content":[],"sub_id":5,"raw":{"a":1},"filter":"yes","fastest":"no","enabled":1,)"
    R"("bypass_ru":"true","auto_refresh":0,"prefer_fastest":[],"auto_update":{},"auto_start":"1",)"
    R"("auto_connect":1.5,"auto_failover":"x","tls_fragment":[true],"allow_udp":"false","allow_tcp":0,)"
    R"("confirm_disconnect":"y","mode":1,"routing_profile":false})";
const std::string kNulls =
    R"({"url":null,"content":null,"sub_id":null,"raw":null,"filter":null,"fastest":null,"enabled":null,)"
    R"("bypass_ru":null,"auto_refresh":null,"allow_udp":null,"allow_tcp":null,"mode":null,)"
    R"("routing_profile":null})";

TEST_F(RequestBodies, WhatARouteCannotReadCountsAsAbsent) {
  struct Shape {
    const char* name;
    std::string body;
  };
  const std::vector<Shape> shapes = {
      {"none", ""},
      {"an empty object", "{}"},
      {"not JSON", "url=https://svc.test/sub/user/abc&fastest=false"},
      {"an array", R"([{"url":"https://svc.test/sub/user/abc","enabled":true}])"},
      {"members of the wrong type", kWrongTypes},
      {"null members", kNulls},
      {"unknown members", R"({"force":true,"nested":{"url":"https://svc.test/x","fastest":false}})"},
      {"10 MiB of nesting", std::string(10 << 20, '[')},
  };
  // Each route with a member it reads, and the same member among unreadable ones: the unreadable
  // ones must not keep the good one from counting. Empty for routes that read nothing.
  struct Route {
    const char* path;
    std::string good;
    std::string goodAmongBad;
  };
  const std::vector<Route> routes = {
      {"/api/remove", "", ""},
      {"/api/refresh", "", ""},
      {"/api/games", "", ""},
      {"/api/disconnect", "", ""},
      {"/api/filter", "", ""},
      {"/api/select", R"({"raw":"vless://x@h:1#п"})", R"({"sub_id":5,"raw":"vless://x@h:1#п","x":null})"},
      {"/api/connect", R"({"fastest":false})", R"({"filter":"yes","fastest":false,"x":[1]})"},
      {"/api/proxy", R"({"enabled":true})", R"({"enabled":true,"mode":5})"},
      {"/api/options", R"({"auto_refresh":false})", R"({"auto_refresh":false,"mode":7,"allow_udp":null})"},
      {"/api/ping", R"({"fastest":true})", R"({"fastest":true,"raw":{}})"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const Outcome none = call(route.path, "");
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.name);
      const Outcome o = call(route.path, shape.body);
      EXPECT_EQ(o.status, none.status);
      EXPECT_EQ(o.body, none.body);
      EXPECT_EQ(o.state, none.state);
      EXPECT_EQ(o.line, none.line);
    }
    if (route.good.empty()) continue;
    const Outcome good = call(route.path, route.good);
    const Outcome mixed = call(route.path, route.goodAmongBad);
    EXPECT_EQ(mixed.status, good.status);
    EXPECT_EQ(mixed.body, good.body);
    EXPECT_EQ(mixed.state, good.state);
    EXPECT_EQ(mixed.line, good.line);
    EXPECT_TRUE(good.state != none.state || good.line != none.line) << "the good member was not read";
  }
}

TEST_F(RequestBodies, AddRefusesOnlyWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  } cases[] = {
      {"none", "", "Нужна ссылка или файл"},
      {"not JSON", "url=https://svc.test/sub/user/abc", "Нужна ссылка или файл"},
      {"an array", R"([{"url":"https://svc.test/sub/user/abc"}])", "Нужна ссылка или файл"},
      {"a text", R"("https://svc.test/sub/user/abc")", "Нужна ссылка или файл"},
      {"a member of the wrong type", R"({"url":5})", "Нужна ссылка или файл"},
      {"a list member", R"({"content":["x"]})", "Нужна ссылка или файл"},
      {"10 MiB of nesting", std::string(10 << 20, '['), "Нужна ссылка или файл"},
      {"a 10 MiB member", R"({"url":")" + std::string(10 << 20, 'a') + R"("})", "Слишком большой запрос"},
      {"an empty object", "{}", "Нужна ссылка"},
      {"null", "null", "Нужна ссылка"},
      {"null members", R"({"url":null,"content":null})", "Нужна ссылка"},
      {"unknown members", R"({"raw":5,"sub_id":null,"force":true})", "Нужна ссылка"},
      {"a file beside unknown members", R"({"content":"просто текст","fastest":5,"url":null})",
       "В файле нет ссылки подписки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = call("/api/add", c.body);
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.body, c.reply + "\n");
    EXPECT_EQ(o.state, o.before);
    EXPECT_EQ(o.line, "Отключено");
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tolvo::api
