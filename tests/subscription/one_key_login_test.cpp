/*
 * Runs fetchSubscription with One-Key text against the fake service of ServiceFixture and checks
 * where the code is sent, what a success stores on disk and in memory, how the preferred origin
 * moves between logins, and the text of each refusal. Each test starts with empty origin memory
 * and an account whose configuration holds one vless line.
 */
#include "subscription/one_key_login.h"

#include <gtest/gtest.h>

#include "app/sealed_state.h"
#include "app/state.h"
#include "service_fixture.h"
#include "subscription/one_key_origins.h"

namespace tolvo::subscription {
namespace {

using nlohmann::json;

// kCode is the code the fake account accepts; login's default text is the same code typed in lower
// case with doubled underscores, which parses to the same id.
const std::string kVless = "vless://11111111-2222-3333-4444-555555555555@v.example:443?security=tls#V";
const std::string kSecret = "s3cr3t-0123456789";
const std::string kCode = "TOLVO-AB-CD:" + kSecret;

class OneKey : public ServiceFixture {
 protected:
  // The origin memory is cleared here and in TearDown so one test's preferred origin cannot
  // reorder another test's tries.
  void SetUp() override {
    ServiceFixture::SetUp();
    resetOneKeyMemory();
    opts.access = access;
    app.dir = app::appDir();
    app.diskWritable = true;
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
    fake.setOneKeyAccount({.code = kCode, .config = {{"configuration", {{"lines", {kVless}}}}}});
  }
  void TearDown() override {
    resetOneKeyMemory();
    ServiceFixture::TearDown();
  }
  // The state the client has on disk and in memory, as after a start-up.
  void storeOrigins(const std::vector<std::string>& origins) {
    app::State st = app::defaultState();
    st.ControlOrigins = origins;
    ASSERT_TRUE(app::saveStateEncrypted(app::appDir(), st).ok());
    app.state = app::loadState(app::appDir()).state;
  }
  base::Result<SubBundle> login(const std::string& text = "tolvo-ab__cd " + kSecret) {
    return fetchSubscription(app, text, opts);
  }
  // Endpoints of the activation requests, in the order the fake received them.
  std::vector<std::string> activatedAt() {
    std::vector<std::string> out;
    for (const auto& r : fake.requestsTo("/v1/auth/activate")) out.push_back(r.endpoint);
    return out;
  }

  app::App app;
  SubFetchOptions opts;
};

// The lines are trimmed and the number and blank entries dropped; the account name becomes the
// title, FetchedURL stays empty because the lines came inline, and Mirrors holds the origin that
// answered.
TEST_F(OneKey, LinesFromTheConfigurationAndTheSessionStored) {
  storeOrigins({"http://192.0.2.12:8088", "https://192.0.2.11:8444/", "https://svc.test"});
  fake.setOneKeyAccount({.code = kCode,
                         .config = {{"configuration", {{"lines", {" " + kVless + " ", 5, "", "  "}}}},
                                    {"account", {{"name", "Иван"}}}}});
  auto b = login();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kVless});
  EXPECT_EQ(b->Title, "Иван");
  EXPECT_EQ(b->FetchedURL, "");
  EXPECT_EQ(b->Mirrors, std::vector<std::string>{"https://192.0.2.11:8444"});

  // The code went only to the first https origin, pinned under the service's name.
  EXPECT_EQ(activatedAt(), std::vector<std::string>{"192.0.2.11:8444"});
  auto act = fake.requestsTo("/v1/auth/activate");
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].serverName, "svc.test");
  // The body carries the code in canonical form, though the typed text was lower case with doubled
  // underscores.
  EXPECT_EQ(act[0].body,
            R"({"device_id":")" + deviceID() + R"(","device_label":"Desktop","one_key":")" + kCode + R"("})");
  auto cfg = fake.requestsTo("/v1/config");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].headers.at("Authorization"), "Bearer acc-token-1");

  // The five session fields, on disk and in the App, so that later saves keep them.
  auto disk = app::peekState(app::appDir());
  ASSERT_TRUE(disk.ok());
  for (const app::State* st : {&*disk, &app.state}) {
    EXPECT_EQ(st->TolvoPublicID, "TOLVO-AB-CD");
    EXPECT_EQ(st->TolvoAccess, "acc-token-1");
    EXPECT_EQ(st->TolvoRefresh, "ref-token-1");
    EXPECT_EQ(st->LastGoodControlOrigin, "https://192.0.2.11:8444");
    EXPECT_EQ(st->ControlOrigins.size(), 3u);
  }
  // Mirrors in the answer replace the learned origins.
  fake.setOneKeyAccount({.code = kCode,
                         .config = {{"configuration", {{"lines", {kVless}}}},
                                    {"mirrors", {"https://svc.test///", " ", "https://www.svc.test"}}}});
  // The second answer names no account, so the title is generic; its mirrors lose trailing slashes
  // and the blank entry before they replace ControlOrigins.
  auto again = login();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->Title, "🌐 TOLVO-VPN");
  const std::vector<std::string> mirrors{"https://svc.test", "https://www.svc.test"};
  EXPECT_EQ(again->Mirrors, mirrors);
  EXPECT_EQ(app::peekState(app::appDir())->ControlOrigins, mirrors);
  EXPECT_EQ(app.state.ControlOrigins, mirrors);
}

// Both stored origins are plain http and skipped, and with the first two built-in https panels
// down the code reaches the third; no request of the whole login lacks a server name.
TEST_F(OneKey, OnlyHttpsOriginsGetTheCode) {
  // Learned origins in the clear are passed over; the built-in https origins still are there.
  storeOrigins({"http://192.0.2.12:8088", "http://svc.test"});
  for (const char* e : {"192.0.2.11:8444", "192.0.2.12:8444"}) fake.setControlDown(e, true);
  auto b = login();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(activatedAt(),
            (std::vector<std::string>{"192.0.2.11:8444", "192.0.2.12:8444", "198.51.100.13:8444"}));
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.serverName.empty()) << r.endpoint << r.path;
  for (const char* e : {"192.0.2.11:8444", "192.0.2.12:8444"}) fake.setControlDown(e, false);
  resetOneKeyMemory();

  // An https origin that redirects to plain http does not get the code there either.
  storeOrigins({"https://svc.test"});
  // A 307 from the https origin towards an http endpoint ends the login with an error, and that
  // endpoint never sees a request.
  fake.route("POST", "/v1/auth/activate", [](const fakes::FakeRequest&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "http://192.0.2.12:8088/v1/auth/activate");
  });
  auto redirected = login();
  ASSERT_FALSE(redirected.ok());
  for (const auto& r : fake.requests()) EXPECT_NE(r.endpoint, "192.0.2.12:8088");
}

// svc.test:443 is the endpoint of a. Round 0 falls from a to b, which becomes preferred and goes
// first in round 1. In rounds 2 to 4 b fails and a answers, but each failure of b resets the run
// of successes, so a never gets two in a row; the third failure drops b, the success at a then
// makes a preferred at once, and round 5 tries a alone.
TEST_F(OneKey, PreferredOriginSequence) {
  const std::string a = "https://svc.test", bo = "https://192.0.2.11:8444";
  storeOrigins({a, bo});
  using V = std::vector<std::string>;
  struct Round {
    std::vector<std::string> down;
    V tried;
  } rounds[] = {
      {{"svc.test:443"}, {"svc.test:443", "192.0.2.11:8444"}},  // b answers and becomes preferred
      {{}, {"192.0.2.11:8444"}},                                // b first
      {{"192.0.2.11:8444"}, {"192.0.2.11:8444", "svc.test:443"}},
      {{"192.0.2.11:8444"}, {"192.0.2.11:8444", "svc.test:443"}},  // still preferred after two failures
      {{"192.0.2.11:8444"}, {"192.0.2.11:8444", "svc.test:443"}},  // the third drops it
      {{}, {"svc.test:443"}},
  };
  for (size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE(i);
    for (const char* e : {"svc.test:443", "192.0.2.11:8444"}) fake.setControlDown(e, false);
    for (const auto& e : rounds[i].down) fake.setControlDown(e, true);
    const size_t before = activatedAt().size();
    auto b = login();
    ASSERT_TRUE(b.ok()) << b.error().text();
    V all = activatedAt();
    EXPECT_EQ(V(all.begin() + static_cast<long>(before), all.end()), rounds[i].tried);
  }
  EXPECT_EQ(oneKeyMemory().preferred, a);
}

// The subscription_url is trimmed and fetched, its body supplies the lines, the inline lines are
// ignored, and FetchedURL records the fetched address.
TEST_F(OneKey, SubscriptionURLInTheConfiguration) {
  storeOrigins({"https://svc.test"});
  fake.setSubscription("/sub/user/OK1", fakes::SubReply{.body = kVless});
  fake.setOneKeyAccount({.code = kCode,
                         .config = {{"configuration",
                                     {{"subscription_url", " https://svc.test/sub/user/OK1 "},
                                      {"lines", {"hy2://ignored@h.example:1"}}}}}});
  auto b = login(kCode);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kVless});
  EXPECT_EQ(b->FetchedURL, "https://svc.test/sub/user/OK1");
  EXPECT_FALSE(fake.requestsTo("/sub/user/OK1").empty());
}

// Each case sets the fake's activation reply as status and JSON, or raw text for activation or
// configuration, and expects success or an exact error; a success field is accepted in place of
// ok, and a 502 fails even with ok true.
TEST_F(OneKey, RefusalsTable) {
  storeOrigins({"https://svc.test"});
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::pair<int, json>> activate;
    json config;
    std::string err;  // empty: success
    std::optional<std::string> activateText = {}, configText = {};
  } cases[] = {
      {"unknown code: the service's text", "TOLVO-AB-CD:wrong-secret-0000", {}, {}, "ключ не найден"},
      {"success without ok",
       kCode,
       std::pair{200, json{{"success", true}, {"access_token", "acc-token-1"}}},
       {},
       ""},
      {"no access token", kCode, std::pair{200, json{{"ok", true}}}, {}, "нет access_token"},
      {"ok but a failing status", kCode, std::pair{502, json{{"ok", true}, {"error", 7}}}, {}, "HTTP 502"},
      {"not an object", kCode, std::pair{200, json::array()}, {}, "activate json: ожидался объект JSON"},
      {"empty configuration", kCode, {}, json::object(), "пустой /v1/config"},
      // The decoder's own words stay behind the step's name.
      {"activation not JSON",
       kCode,
       {},
       {},
       "activate json: parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
       "last read: 'no'",
       "no json"},
      {"configuration not JSON",
       kCode,
       {},
       {},
       "config json: parse error at line 1, column 2: syntax error while parsing object key - unexpected end "
       "of "
       "input; expected string literal",
       {},
       "{"},
      {"configuration not an object", kCode, {}, {}, "config json: ожидался объект JSON", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null config means the default configuration with one vless line.
    json config = c.config.is_null() ? json{{"configuration", {{"lines", {kVless}}}}} : c.config;
    fake.setOneKeyAccount({.code = kCode,
                           .config = config,
                           .activateReply = c.activate,
                           .activateText = c.activateText,
                           .configText = c.configText});
    auto b = login(c.code);
    if (c.err.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().text();
      EXPECT_EQ(b->Mirrors, std::vector<std::string>{"https://svc.test"});
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().text(), c.err);
    }
  }
}

// The encrypted state file holds garbage. Whether saving was blocked from the start or the file
// broke later, the login succeeds, the file keeps its bytes, no key file is created, and the
// session lives only in app.state.
TEST_F(OneKey, DamagedStateIsNotOverwritten) {
  const std::string enc = base::joinPath(app::appDir(), "state.json.enc");
  const std::string garbage = "TOLVO1\n" + std::string(64, 'z');
  fake.setOneKeyAccount(
      {.code = kCode,
       .config = {{"configuration", {{"lines", {kVless}}}}, {"mirrors", {"https://new.example"}}}});
  // Found damaged at start-up (saving blocked), or damaged since.
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    // The garbage is written again each round, so both rounds start from the same file.
    ASSERT_TRUE(base::writeFileAtomic(enc, garbage, 0600).ok());
    app.diskWritable = writable;
    app.state = app::defaultState();
    app.state.ControlOrigins = {"https://old.example"};
    auto b = login();
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*base::readFile(enc), garbage);
    EXPECT_FALSE(base::pathExists(base::joinPath(app::appDir(), "state.key")));
    EXPECT_EQ(app.state.TolvoAccess, "acc-token-1");
    // The built-in origins served, though nothing could be read.
    EXPECT_EQ(app.state.LastGoodControlOrigin, "https://192.0.2.11:8444");
    // The answer's mirrors replaced nothing in the file, so the App keeps the origins it had.
    EXPECT_EQ(app.state.ControlOrigins, std::vector<std::string>{"https://old.example"});
  }
}

}  // namespace
}  // namespace tolvo::subscription
