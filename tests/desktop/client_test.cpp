// The window's control API client against a stand-in API on loopback: replies, refusals, broken
// bodies, a listener that never answers, one that drops the connection, and a proxy in the
// environment that must never see the token.
#include "desktop/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "desktop/fake_api.h"
#include "kit/test_server.h"
#include "subscription/device_limit.h"

namespace tolvo::desktop {
namespace {

using base::Json;
using testing::Canned;
using testing::FakeApi;

ApiClient clientFor(const std::string& base, std::string token = "tok-123", int64_t timeoutMs = 10'000,
                    std::function<void(const UiState&)> onState = {}) {
  return ApiClient(base, std::move(token), {.timeoutMs = timeoutMs}, std::move(onState));
}

// Each case cans a reply for /api/x and checks both the members dictionary and the error. A 2xx
// that is not a JSON object still gives an empty dictionary, while any refusal gives none. A
// refusal's text is its body without surrounding whitespace ("  {...}\n" becomes "{...}"), or the
// status line when the body is empty.
TEST(ApiCall, RepliesAndRefusalsBecomeMembersAndErrors) {
  struct Case {
    const char* name;
    Canned reply;
    std::optional<Json> members;  // nothing: no dictionary at all
    std::optional<std::string> error;
    bool deviceLimit = false;
  };
  const std::vector<Case> cases = {
      {"empty 2xx", {200, "", "text/plain"}, Json::object(), std::nullopt},
      {"plain text 2xx", {200, "готово\n", "text/plain"}, Json::object(), std::nullopt},
      {"JSON list 2xx", {200, "[1,2]", "application/json"}, Json::object(), std::nullopt},
      {"JSON object 2xx",
       {200, "{\"ok\":true,\"status\":\"x\"}\n"},
       Json{{"ok", true}, {"status", "x"}},
       std::nullopt},
      {"400 text with line break", {400, "нет ключей\n", "text/plain"}, std::nullopt, "нет ключей"},
      {"500 empty body", {500, "", "text/plain"}, std::nullopt, "500 Internal Server Error"},
      {"403 without code", {403, "  {\"error\":\"нельзя\"}\n"}, std::nullopt, "{\"error\":\"нельзя\"}"},
      {"403 numeric code",
       {403, "{\"code\":7,\"error\":\"device_limit\"}"},
       std::nullopt,
       "{\"code\":7,\"error\":\"device_limit\"}"},
      {"403 boolean code",
       {403, "{\"code\":true,\"kind\":\"device_required\"}"},
       std::nullopt,
       "{\"code\":true,\"kind\":\"device_required\"}"},
      {"403 unknown code", {403, "{\"code\":\"other\"}"}, std::nullopt, "{\"code\":\"other\"}"},
  };
  FakeApi api;
  auto c = clientFor(api.base());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api.reply("/api/x", tc.reply);
    ApiReply r = c.apiCall("/api/x", Json::object());
    EXPECT_EQ(r.members, tc.members);
    // This is an ASSERT so that r.error is dereferenced below only when it is present.
    ASSERT_EQ(r.error.has_value(), tc.error.has_value());
    if (tc.error) {
      EXPECT_EQ(r.error->text(), *tc.error);
      // None of these refusals names a device code as a string, so even "device_limit" sitting in
      // the error member with a numeric code gives no device record.
      EXPECT_EQ(subscription::findDeviceLimit(*r.error), nullptr);
    }
  }
}

// Refusals whose code is device_required, device_limit or device_not_bound come back as device
// records. Msg is the error member only when it is a string that is not blank, and it is kept
// untrimmed (" лимит "). A blank or numeric error falls back to the whole trimmed body. A
// cabinet_url that is not a string becomes empty.
TEST(ApiCall, DeviceRefusalsAreRebuiltWithTheirFields) {
  struct Case {
    const char* body;
    std::string msg, code, cabinet;
  };
  const std::vector<Case> cases = {
      {"{\"code\":\"device_required\",\"error\":\"  \"}\n", "{\"code\":\"device_required\",\"error\":\"  \"}",
       "device_required", ""},
      {"{\"code\":\"device_limit\",\"error\":\" лимит \",\"cabinet_url\":\"https://cab.example/\"}",
       " лимит ", "device_limit", "https://cab.example/"},
      {"{\"code\":\"device_not_bound\",\"error\":5,\"cabinet_url\":9}",
       "{\"code\":\"device_not_bound\",\"error\":5,\"cabinet_url\":9}", "device_not_bound", ""},
  };
  FakeApi api;
  auto c = clientFor(api.base());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    api.reply("/api/add", {403, tc.body});
    ApiReply r = c.apiCall("/api/add", Json{{"url", "https://sub.example/x"}});
    ASSERT_TRUE(r.error);
    const auto* d = subscription::findDeviceLimit(*r.error);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Msg, tc.msg);
    EXPECT_EQ(d->Code, tc.code);
    EXPECT_EQ(d->CabinetURL, tc.cabinet);
    // Unlike the other refusals, device refusals keep their parsed body as members so the caller
    // can read the code.
    ASSERT_TRUE(r.members);
    EXPECT_EQ((*r.members)["code"], tc.code);
  }
}

TEST(ApiCall, SendsCompactJsonWithTheTokenOrGetWithoutABody) {
  FakeApi api;
  api.reply("/api/options", {});
  api.reply("/api/connect", {});
  // Trailing slashes of the base address never double the path's own.
  auto c = clientFor(api.base() + "///");
  EXPECT_FALSE(c.apiCall("/api/options", Json::object()).error);
  EXPECT_FALSE(c.apiCall("/api/connect", Json{{"filter", false}, {"fastest", true}}).error);
  ApiReply get = c.apiCall("/api/ping", std::nullopt);
  ASSERT_TRUE(get.error);
  EXPECT_EQ(get.error->text(), "POST only");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/options");
  // An empty object goes out as "{}", and the second call's members go out compact with no spaces.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].token, "tok-123");
  EXPECT_EQ(seen[1].body, "{\"filter\":false,\"fastest\":true}");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  // A GET carries neither a body nor a Content-Type.
  EXPECT_EQ(seen[2].contentType, "");

  auto wrong = clientFor(api.base(), "nope");
  ApiReply r = wrong.apiCall("/api/options", Json::object());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "unauthorized");
}

TEST(FetchState, DecodesWhatCameAndRefusesBrokenRecords) {
  FakeApi api;
  std::atomic<int> delivered{0};
  auto c = clientFor(api.base(), "tok-123", 10'000, [&](const UiState&) { ++delivered; });

  // The body has an unknown member "extra" and lacks mode and confirm_disconnect. The checks below
  // expect the unknown member to be ignored and the missing ones to decode as empty and false.
  api.setStateBody(
      R"({"running":true,"status":"● Подключено","nodes":[{"name":"A","host":"h","raw":"vless://a"}],
                       "latency_ms":{"vless://a":80},"subs":[{"id":"s1"}],"quota_pct":-1,"extra":{"x":1}})");
  auto s = c.fetchState();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->running);
  EXPECT_EQ(s->status, "● Подключено");
  ASSERT_EQ(s->nodes.size(), 1u);
  EXPECT_EQ(s->nodes[0].raw, "vless://a");
  EXPECT_EQ(s->latency_ms.at("vless://a"), 80);
  EXPECT_EQ(s->subCount(), 1u);
  EXPECT_EQ(s->quota_pct, -1);
  EXPECT_EQ(s->mode, "");
  EXPECT_FALSE(s->confirm_disconnect);
  EXPECT_EQ(delivered.load(), 1);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: any text
  };
  // Every one of these must fail. The text is compared only where a case gives one, because parser
  // messages are not pinned.
  const std::vector<Case> broken = {
      {"malformed JSON", "{\"running\":tru", 200, ""},
      {"not an object", "[]", 200, ""},
      {"member of the wrong kind", "{\"running\":\"yes\"}", 200, ""},
      {"node of the wrong kind", "{\"nodes\":[\"vless://a\"]}", 200, ""},
      {"refusal", "unauthorized\n", 401, "unauthorized"},
      {"empty refusal", "", 500, ""},
  };
  for (const auto& tc : broken) {
    SCOPED_TRACE(tc.name);
    api.setStateBody(tc.body, tc.status);
    auto r = c.fetchState();
    ASSERT_FALSE(r.ok());
    if (!tc.error.empty()) {
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
  EXPECT_EQ(delivered.load(), 1) << "a refused record must never replace the copy";

  // setState drops the body override and its status, so the record is again built from emptyState.
  // There subs is null, which gives a count of 0, and mode is "proxy".
  api.setState(testing::emptyState());
  auto again = c.fetchState();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->mode, "proxy");
  EXPECT_EQ(again->subCount(), 0u);
  EXPECT_EQ(delivered.load(), 2);
}

// atLeastMs is 0 for the refused and dropping peers because they fail at once. Only the silent
// listener must hold each call for the whole 400 ms time-out.
TEST(Transport, RefusedSilentAndDroppedPeersGiveErrors) {
  using namespace std::chrono;
  // A loopback port with nothing listening, so the connect is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort());
  // It listens but never accepts, so the connection waits with no reply until the client's
  // time-out.
  testing::SilentListener silent;
  // With no reply it reads the request and closes the connection without answering.
  testing::RawListener dropping;
  struct Case {
    const char* name;
    std::string base;
    int64_t atLeastMs;
  };
  const std::vector<Case> cases = {{"refused", refused, 0},
                                   {"never answers", silent.base(), 400},
                                   {"drops the connection", dropping.base(), 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = clientFor(tc.base, "tok-123", 400);
    // The time-out is the one value given; a silent API is given up on only when it has run out
    // (libcurl counts whole milliseconds from its own start, so a call may end a few early).
    const auto msSince = [](steady_clock::time_point t0) {
      return duration_cast<milliseconds>(steady_clock::now() - t0).count();
    };
    auto t0 = steady_clock::now();
    ApiReply r = c.apiCall("/api/connect", Json{{"filter", false}, {"fastest", true}});
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.members);
    EXPECT_FALSE(r.error->text().empty());
    EXPECT_GE(msSince(t0), tc.atLeastMs - 5);
    t0 = steady_clock::now();
    // fetchState must meet each failing peer the same way apiCall does, with an error that has
    // text.
    auto s = c.fetchState();
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().text().empty());
    EXPECT_GE(msSince(t0), tc.atLeastMs - 5);
  }
}

TEST(Transport, AProxyInTheEnvironmentNeverSeesTheToken) {
  testkit::TestServer proxy;
  // Any request that reached the proxy would get a 502 and fail the call as well.
  proxy.http().set_error_handler([](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  proxy.start();
  FakeApi api;
  const std::string p = "http://" + proxy.loopback();
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(var, p.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto c = clientFor(api.base());
  ApiReply r = c.apiCall("/api/options", Json{{"auto_start", true}});
  auto s = c.fetchState();
  // The variables are cleared right after the calls, before any expectation is checked.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(var);
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(api.count("/api/options"), 1);
}

// An empty refusal reads as the status line without its HTTP version. Custom, non-ASCII and
// HTTP/1.0 lines all pass through this way, and a line with no reason gives just the code, for
// example "520".
TEST(ApiCall, AnEmptyRefusalReadsAsTheRepliesOwnStatusLine) {
  struct Case {
    const char* statusLine;
    const char* want;
  };
  const std::vector<Case> cases = {{"HTTP/1.1 418 I'm a teapot", "418 I'm a teapot"},
                                   {"HTTP/1.1 599 Своя причина", "599 Своя причина"},
                                   {"HTTP/1.0 404 Not Found", "404 Not Found"},
                                   {"HTTP/1.1 520", "520"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.statusLine);
    // The raw listener sends these bytes as they are, so the status line the client parses is
    // exactly the one given.
    testing::RawListener api(std::string(tc.statusLine) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ApiReply r = clientFor(api.base()).apiCall("/api/connect", Json{{"filter", false}, {"fastest", true}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), tc.want);
  }
}

TEST(ApiCall, ABodyThatIsNotUTF8IsRefusedInRussianAndNotSent) {
  FakeApi api;
  // A link from the clipboard, cut inside a letter.
  ApiReply r = clientFor(api.base()).apiCall("/api/add", Json{{"url", "https://sub.example/\xD0"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "текст не в кодировке UTF-8");
  EXPECT_FALSE(r.members);
  EXPECT_EQ(api.count("/api/add"), 0);
}

}  // namespace
}  // namespace tolvo::desktop
