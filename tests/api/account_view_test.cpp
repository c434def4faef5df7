// The account cards and chip of /api/state after the account was fetched from the stand-in service.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "base/json.h"
#include "subscription/account_refresh.h"
#include "subscription/service_fixture.h"

namespace tolvo::api {
namespace {

// 2027-01-15 09:00:00 UTC.
constexpr int64_t kNowMs = 1'800'003'600'000;

// Each test pins the zone and the fixture clock, so the expiry day count and its date come out the
// same on every machine.
class AccountView : public subscription::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Advancing by the difference puts the clock at exactly kNowMs; the served expiry 1802595600 s
    // minus now 1800003600 s is 2592000 s, the 30 days the expiry text shows.
    clock.advance(kNowMs - clock.unixMs());
    api.a.clock = &clock;
    api.a.dir = app::appDir();
    api.a.diskWritable = true;
  }
  base::Json state() {
    auto res = api.call("GET", "/api/state");
    EXPECT_TRUE(res && res->status == 200);
    // A failed call or unparsable body falls back to an empty Json value instead of dereferencing
    // a missing result.
    return base::parseJSON(res ? res->body : "").valueOr(base::Json());
  }

  ApiServerFixture api;
};

TEST_F(AccountView, CardsAndChipFollowTheServedAccount) {
  {
    std::lock_guard lock(api.a.mu);
    api.a.state.Subs = {{.ID = "s1", .URL = "https://svc.test/sub/user/Acc1"}};
    api.a.state.ActiveID = "s1";
  }
  base::Json before = state();
  // Until the account has been fetched, the cards show loading text and quota_pct is -1.
  EXPECT_EQ(before["account_plan"], "Тариф: загрузка…");
  EXPECT_EQ(before["account_devices"], "Устройства: загрузка…");
  EXPECT_EQ(before["quota_pct"], -1);

  fake.setAccount("Acc1", {.body = R"({"ok":true,"name":"Иван","expires":1802595600,"used_gb":12.34,
      "traffic_gb":50,"ip_limit":3,"devices_used":2,"plan_id":"D60"})"});
  subscription::refreshAccountQuiet(api.a, access, [](const std::string&, const std::string&) {});

  base::Json j = state();
  EXPECT_EQ(j["account_plan"], "Тариф: 60 дней");
  EXPECT_EQ(j["account_expiry"], "Срок: 30 дн. · до 14.02.2027");
  EXPECT_EQ(j["account_devices"], "Устройства: 2 из 3");
  EXPECT_EQ(j["account_traffic"], "Трафик: 12.3 / 50 ГБ");
  // 12.34 of 50 GB is 24.68 %, and the state reports 24, so the percentage is truncated, not
  // rounded.
  EXPECT_EQ(j["quota_pct"], 24);
  EXPECT_EQ(j["account_chip"],
            "Тариф: 60 дней · Срок: 30 дн. · до 14.02.2027 · Устройства: 2 из 3 · Трафик: 12.3 / 50 ГБ");
  EXPECT_EQ(j["account_name"], "Иван");
  EXPECT_EQ(j["expire_at"], 1802595600);
}

}  // namespace
}  // namespace tolvo::api
