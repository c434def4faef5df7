/*
 * Tests decoding the account service's JSON answer, choosing the keys to ask it with, and fetching
 * through the fixture's pinned client. decodeAccountStatus fails outright on malformed JSON or
 * wrong value types, but turns an HTTP error into a decoded answer carrying a message. accountKeys
 * yields the URL identity, then the vless user id. The fetch tests inspect the requests the fake
 * server records.
 */
#include "subscription/account_status.h"

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tolvo::subscription {
namespace {

// A missing enabled or live counts as true. A missing devices_used gives -1, while null counts as
// present and gives 0. Error is filled only for statuses 400 and up, with the service's text
// unless it is blank.
TEST(AccountStatusDecode, AbsentKeysAndTypes) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    bool ok;  // decodes
    bool enabled, live;
    int64_t devices;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no enabled and no live: enabled", R"({"ok":true})", 200, true, true, true, -1, ""},
      {"live false disables even when enabled", R"({"ok":true,"enabled":true,"live":false})", 200, true, true,
       false, -1, ""},
      {"enabled false", R"({"ok":true,"enabled":false})", 200, true, false, true, -1, ""},
      {"devices_used 0 is a value", R"({"ok":true,"devices_used":0})", 200, true, true, true, 0, ""},
      {"devices_used null is present: 0", R"({"ok":true,"devices_used":null})", 200, true, true, true, 0, ""},
      {"devices_used 2", R"({"ok":true,"devices_used":2})", 200, true, true, true, 2, ""},
      {"HTTP error without text", R"({"ok":false})", 404, true, true, true, -1, "ошибка HTTP 404"},
      {"HTTP error keeps the service's text", R"({"ok":false,"error":"нет такого"})", 403, true, true, true,
       -1, "нет такого"},
      {"blank text is replaced", R"({"ok":false,"error":"  "})", 500, true, true, true, -1,
       "ошибка HTTP 500"},
      {"not ok below 400 keeps no text", R"({"ok":false})", 200, true, true, true, -1, ""},
      {"not JSON", "<html>", 502, false, false, false, 0, ""},
      {"not an object", "[1,2]", 200, false, false, false, 0, ""},
      {"a text where a flag belongs", R"({"ok":"yes"})", 200, false, false, false, 0, ""},
      {"a fraction where a whole number belongs", R"({"ok":true,"expires":1.5})", 200, false, false, false, 0,
       ""},
  };
  // For failed decodes the remaining columns are placeholders and are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAccountStatus(c.body, c.status);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Enabled, c.enabled);
    EXPECT_EQ(got->Live, c.live);
    EXPECT_EQ(got->DevicesUsed, c.devices);
    EXPECT_EQ(got->Error, c.error);
  }
}

// Unknown keys such as extra are ignored, and the known ones land in their fields as sent.
TEST(AccountStatusDecode, EveryField) {
  auto got = decodeAccountStatus(
      R"({"ok":true,"name":"Иван","expires":1800000000,"days_left":12,"used_gb":12.5,"traffic_gb":50,
          "admin":false,"block_reason":"r","ip_limit":3,"hwid_enforce":true,"cabinet_url":"https://svc.test/app/cabinet",
          "plan":"Год","plan_id":"d90","trial":true,"extra":{"x":1}})",
      200);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Name, "Иван");
  EXPECT_EQ(got->Expires, 1800000000);
  EXPECT_EQ(got->DaysLeft, 12);
  EXPECT_DOUBLE_EQ(got->UsedGb, 12.5);
  EXPECT_DOUBLE_EQ(got->TrafficGb, 50);
  EXPECT_EQ(got->BlockReason, "r");
  EXPECT_EQ(got->IpLimit, 3);
  EXPECT_TRUE(got->HwidEnforce);
  EXPECT_EQ(got->CabinetURL, "https://svc.test/app/cabinet");
  EXPECT_EQ(got->Plan, "Год");
  EXPECT_EQ(got->PlanID, "d90");
  EXPECT_TRUE(got->Trial);
}

// Reports only whether the top-level object has the key, whatever its value type. Nested keys,
// arrays and non-JSON give false.
TEST(AccountStatusDecode, KeyPresence) {
  EXPECT_TRUE(jsonHasBool(R"({"enabled":null})", "enabled"));
  EXPECT_TRUE(jsonHasBool(R"({"enabled":"no"})", "enabled"));
  EXPECT_FALSE(jsonHasBool(R"({"x":{"enabled":true}})", "enabled"));
  EXPECT_FALSE(jsonHasBool(R"([{"enabled":true}])", "enabled"));
  EXPECT_FALSE(jsonHasBool("garbage", "enabled"));
}

// Keys come from the path segment after /sub/user/ in the URL, then from the user id of a vless
// node. A key found twice is listed once, and a null subscription gives none.
TEST(AccountKeys, IdentityThenUserId) {
  const std::string vless = "vless://11111111-2222-3333-4444-555555555555@h.example:443?security=tls#x";
  struct Case {
    const char* name;
    app::Sub sub;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"both",
       {.URL = "https://svc.test/sub/user/Abc42", .Nodes = {"hy2://p@h:1", vless}},
       {"Abc42", "11111111-2222-3333-4444-555555555555"}},
      {"identity only", {.URL = "https://svc.test/sub/user/Abc42", .Nodes = {"hy2://p@h:1"}}, {"Abc42"}},
      {"user id only",
       {.URL = "https://svc.test/plain", .Nodes = {vless}},
       {"11111111-2222-3333-4444-555555555555"}},
      {"the same twice is one key",
       {.URL = "https://svc.test/sub/user/11111111-2222-3333-4444-555555555555", .Nodes = {vless}},
       {"11111111-2222-3333-4444-555555555555"}},
      {"none", {.URL = "https://svc.test/plain"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accountKeys(&c.sub), c.keys);
  }
  EXPECT_TRUE(accountKeys(nullptr).empty());
}

// Uses the fixture's fake server and pinned client settings unchanged.
class AccountFetch : public ServiceFixture {};

// Origin and key are trimmed and trailing slashes dropped. The key's slash and question mark are
// escaped, so the server sees one path segment and an empty query, along with the client's user
// agent, device id and Accept header.
TEST_F(AccountFetch, RequestCarriesTheClientsHeadersAndAnEscapedKey) {
  fake.setAccount("a/b?c", {.body = R"({"ok":true,"name":"N"})"});
  auto got = fetchAccountStatus(" https://svc.test/// ", " a/b?c ", deviceID(), access.pinned);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Name, "N");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].endpoint, "svc.test:443");
  EXPECT_EQ(reqs[0].path, "/pay/account/a/b?c");  // decoded by the server: one segment on the wire
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].userAgent, "TOLVO-VPN-Desktop/2.5.115");
  EXPECT_EQ(reqs[0].deviceID, deviceID());
  EXPECT_EQ(reqs[0].headers["Accept"], "application/json");
}

// An HTTP refusal still decodes and gets the default text for 410. An unknown key on the
// plain-http origin returns the service's own error text. An empty origin or a blank key fails
// before any request is made.
TEST_F(AccountFetch, RefusalsAndFailures) {
  fake.setAccount("gone", {.status = 410, .body = R"({"ok":false})"});
  auto gone = fetchAccountStatus("https://svc.test", "gone", deviceID(), access.pinned);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->OK);
  EXPECT_EQ(gone->Error, "ошибка HTTP 410");

  auto unknown = fetchAccountStatus("http://192.0.2.11:8088", "nobody", deviceID(), access.pinned);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Error, "account not found");

  for (auto [origin, key] :
       std::vector<std::pair<const char*, const char*>>{{"", "k"}, {"https://svc.test", " "}}) {
    auto missing = fetchAccountStatus(origin, key, deviceID(), access.pinned);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "нет origin/uuid");
  }
  // Outside the stand-in's map: refused before any dial.
  EXPECT_FALSE(fetchAccountStatus("https://elsewhere.test", "k", deviceID(), access.pinned).ok());
}

// The name alone is kAccountBodyLimit bytes, so the whole body is longer than the limit. Reading
// stops at the limit and leaves unterminated JSON.
TEST_F(AccountFetch, BodyIsReadOnlyUpToItsLimit) {
  std::string big = R"({"ok":true,"name":")" + std::string(kAccountBodyLimit, 'x') + R"("})";
  fake.setAccount("big", {.body = big});
  auto got = fetchAccountStatus("https://svc.test", "big", deviceID(), access.pinned);
  EXPECT_FALSE(got.ok());  // cut inside the text: no longer JSON
}

}  // namespace
}  // namespace tolvo::subscription
