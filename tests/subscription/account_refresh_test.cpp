/*
 * Drives refreshAccountQuiet against the fixture's fake account service. The state holds two
 * subscriptions: the active first one has both a URL identity and a vless user id, and the second
 * lives on another host. The tests check which origins and keys are asked and in what order, and
 * that the first accepted answer is copied into state, saved to disk and turned into an expiry
 * notice. They also check that an answer is dropped if the active subscription changed meanwhile,
 * and that nothing is asked without keys.
 */
#include "subscription/account_refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/wait.h"
#include "service_fixture.h"

namespace tolvo::subscription {
namespace {

constexpr const char* kUUID = "11111111-2222-3333-4444-555555555555";

class AccountRefresh : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    a.dir = app::appDir();
    a.diskWritable = true;
    a.clock = &clock;
    a.state = app::defaultState();
    a.state.Subs = {{.ID = "one",
                     .URL = "https://svc.test/sub/user/SubOne",
                     .Nodes = {std::string("vless://") + kUUID + "@h.example:443#x"}},
                    {.ID = "two", .URL = "https://sub.other.test/sub/user/SubTwo"}};
    a.state.ActiveID = "one";
  }
  // Collects only the notice titles. The second callback argument is ignored.
  void refresh() {
    refreshAccountQuiet(a, access, [this](const std::string& t, const std::string&) { titles.push_back(t); });
  }
  // Builds a successful account body. extra is inserted before the closing brace so a test can add
  // keys.
  static std::string account(int64_t expires, const std::string& extra = "") {
    return R"({"ok":true,"name":"Иван","expires":)" + std::to_string(expires) +
           R"(,"days_left":2,"used_gb":12.5,"traffic_gb":50,"ip_limit":3,"devices_used":1,"plan_id":"d30")" +
           extra + "}";
  }

  app::App a;
  std::vector<std::string> titles;
};

TEST_F(AccountRefresh, FirstAcceptedAnswerIsStoredSavedAndNotified) {
  // The clock sits at 12:00 Moscow time; two days and a bit are left.
  clock.advance(1'800'003'600'000 - clock.unixMs());
  // One second past two days from the clock, which the notice text counts as three days.
  const int64_t expires = 1'800'003'600 + 2 * 86400 + 1;
  // The identity key is refused with 402, so the answer for the vless user id is the one stored.
  fake.setAccount("SubOne", {.status = 402, .body = R"({"ok":false,"error":"оплатите"})"});
  fake.setAccount(kUUID, {.body = account(expires)});
  refresh();

  EXPECT_EQ(a.state.ExpireAt, expires);
  EXPECT_EQ(a.state.AccountName, "Иван");
  // traffic_gb 50 converted at 1073741824 bytes per GB.
  EXPECT_EQ(a.state.TotalBytes, 53'687'091'200);
  EXPECT_EQ(a.state.DevicesUsed, 1);
  EXPECT_EQ(a.state.Subs[0].ExpireAt, expires);
  EXPECT_EQ(titles, std::vector<std::string>{"Подписка заканчивается через 3 дня"});
  EXPECT_EQ(a.state.ExpiryNoticeKind, "d3");
  auto saved = app::loadState(a.dir).state;
  EXPECT_EQ(saved.AccountName, "Иван");
  EXPECT_EQ(saved.ExpiryNoticeKind, "d3");

  // One origin, both keys in order, then the search stopped.
  auto reqs = fake.requests();
  // Only two requests were made: both keys against the first origin, and the search stopped after
  // the accepted answer.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].endpoint, "192.0.2.11:8444");
  EXPECT_EQ(reqs[0].path, "/pay/account/SubOne");
  EXPECT_EQ(reqs[1].endpoint, "192.0.2.11:8444");
  EXPECT_EQ(reqs[1].path, std::string("/pay/account/") + kUUID);
  EXPECT_EQ(reqs[1].deviceID, deviceID());
}

// The answer is held until the test switches the active subscription. The refresh must then
// discard an answer fetched for a subscription that is no longer active.
TEST_F(AccountRefresh, AnswerIsDroppedWhenTheActiveSubscriptionChanged) {
  fake.setAccount("SubOne", {.body = account(1'900'000'000), .hold = true});
  std::thread t([this] { refresh(); });
  ASSERT_TRUE(testkit::waitFor([&] { return fake.held() == 1; }));
  {
    std::lock_guard lock(a.mu);  // not held by the refresh while it waits for the answer
    a.state.ActiveID = "two";
  }
  fake.releaseHeld();
  t.join();
  // Nothing was applied, no notice was raised and no encrypted state file was written.
  EXPECT_EQ(a.state.ExpireAt, 0);
  EXPECT_EQ(a.state.AccountName, "");
  EXPECT_EQ(a.state.Subs[0].ExpireAt, 0);
  EXPECT_TRUE(titles.empty());
  EXPECT_FALSE(base::readFile(app::appDir() + "/state.json.enc").ok());
}

// Both keys are refused or unreadable at every origin, so the stored account fields must survive
// untouched.
TEST_F(AccountRefresh, NoAcceptedAnswerKeepsWhatWasStored) {
  a.state.AccountName = "старое";
  a.state.IpLimit = 5;
  fake.setAccount("SubOne", {.status = 403, .body = R"({"ok":false})"});
  fake.setAccount(kUUID, {.body = "not json"});
  refresh();
  EXPECT_EQ(a.state.AccountName, "старое");
  EXPECT_EQ(a.state.IpLimit, 5);
  // Every origin the stand-in serves was asked with both keys, in list order: the nine built-in
  // ones and https://sub.other.test (its port 8444 is not served).
  auto reqs = fake.requests();
  // Twenty is ten origins times two keys. Index 16 is the first key at the ninth origin, and 18
  // and 19 are the two keys at the last one.
  ASSERT_EQ(reqs.size(), 20u);
  EXPECT_EQ(reqs[16].endpoint, "svc.test:443");
  EXPECT_EQ(reqs[18].endpoint, "sub.other.test:443");
  EXPECT_EQ(reqs[19].path, std::string("/pay/account/") + kUUID);
}

// A URL without a /sub/user/ identity and with no nodes yields no key, and an empty subscription
// list yields none either.
TEST_F(AccountRefresh, WithoutKeysNothingIsAsked) {
  a.state.Subs = {{.ID = "one", .URL = "https://svc.test/plain"}};
  refresh();
  EXPECT_TRUE(fake.requests().empty());
  a.state.Subs.clear();
  refresh();
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tolvo::subscription
