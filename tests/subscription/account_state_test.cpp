/*
 * Pure-function tests of how an account answer or user-info values are written into app::State,
 * and of how the state then decides whether connecting is blocked. oneSub gives two subscriptions
 * with the second active, so per-subscription copies can be told apart from the untouched first
 * one. Time is passed in as kNow rather than read from a clock.
 */
#include "subscription/account_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace tolvo::subscription {
namespace {

// Fixed "now" in Unix seconds, passed to every time-dependent call.
constexpr int64_t kNow = 1'800'000'000;

app::State oneSub() {
  app::State st;
  st.Subs = {{.ID = "a", .URL = "https://svc.test/sub/user/A"},
             {.ID = "b", .URL = "https://svc.test/sub/user/B"}};
  st.ActiveID = "b";
  return st;
}

// Text fields are trimmed and the cabinet URL loses its fragment. GB figures become bytes at 2^30
// each (50 → 53687091200, 12.5 → 13421772800). live false stores AccountEnabled false. Only the
// active sub b receives the expiry and byte counts.
TEST(ApplyAccountStatus, CopiesTheAnswerIntoStateAndActiveSub) {
  app::State st = oneSub();
  AccountStatus acc{.OK = true,
                    .Name = "  Иван ",
                    .Expires = kNow + 86400,
                    .DaysLeft = 1,
                    .UsedGb = 12.5,
                    .TrafficGb = 50,
                    .Live = false,
                    .BlockReason = " пауза ",
                    .IpLimit = 3,
                    .DevicesUsed = 2,
                    .CabinetURL = " https://svc.test/app/cabinet#x ",
                    .Plan = " Год ",
                    .PlanID = " d90 ",
                    .Trial = true};
  applyAccountStatus(st, acc);
  EXPECT_EQ(st.ExpireAt, kNow + 86400);
  EXPECT_EQ(st.DaysLeft, 1);
  EXPECT_EQ(st.TotalBytes, 53'687'091'200);
  EXPECT_EQ(st.UsedBytes, 13'421'772'800);
  EXPECT_EQ(st.AccountName, "Иван");
  EXPECT_EQ(st.BlockReason, "пауза");
  EXPECT_EQ(st.AccountEnabled, std::optional<bool>(false));
  EXPECT_TRUE(st.AccountTrial);
  EXPECT_EQ(st.AccountPlan, "Год");
  EXPECT_EQ(st.AccountPlanID, "d90");
  EXPECT_EQ(st.IpLimit, 3);
  EXPECT_EQ(st.DevicesUsed, 2);
  EXPECT_EQ(st.CabinetURL, "https://svc.test/app/cabinet");
  EXPECT_EQ(st.Subs[1].ExpireAt, kNow + 86400);
  EXPECT_EQ(st.Subs[1].TotalBytes, 53'687'091'200);
  EXPECT_EQ(st.Subs[1].UsedBytes, 13'421'772'800);
  EXPECT_EQ(st.Subs[0].TotalBytes, 0);

  // A later answer without plan, limit, device count or a safe cabinet keeps the old ones.
  AccountStatus later{.OK = true, .Expires = 0, .DaysLeft = 9, .CabinetURL = "http://127.0.0.1/steal"};
  applyAccountStatus(st, later);
  EXPECT_EQ(st.AccountPlan, "Год");
  EXPECT_EQ(st.AccountPlanID, "d90");
  EXPECT_EQ(st.IpLimit, 3);
  EXPECT_EQ(st.DevicesUsed, 2);
  EXPECT_EQ(st.CabinetURL, "https://svc.test/app/cabinet");
  EXPECT_EQ(st.DaysLeft, 0);  // no expiry: no days
  EXPECT_EQ(st.AccountEnabled, std::optional<bool>(true));
  EXPECT_EQ(st.TotalBytes, 0);
  EXPECT_EQ(st.AccountName, "");

  // devices_used 0 sets 0.
  later.DevicesUsed = 0;
  applyAccountStatus(st, later);
  EXPECT_EQ(st.DevicesUsed, 0);
}

// An admin answer zeroes days and totals, so a past expiry and usage over traffic block nothing.
TEST(ApplyAccountStatus, AdministratorHasNoLimitsAndNoDays) {
  app::State st = oneSub();
  applyAccountStatus(
      st, {.OK = true, .Expires = kNow - 10, .DaysLeft = 30, .UsedGb = 99, .TrafficGb = 10, .Admin = true});
  EXPECT_EQ(st.DaysLeft, 0);
  EXPECT_EQ(st.TotalBytes, 0);
  EXPECT_EQ(st.TrafficGb, 0);
  EXPECT_FALSE(subscriptionExpired(st, kNow));
  EXPECT_FALSE(quotaExhausted(st));
  EXPECT_EQ(connectBlockReason(st, kNow), "");
}

// 1e300 GB times 2^30 is far beyond int64, and the conversion saturates at INT64_MAX instead of
// overflowing.
TEST(ApplyAccountStatus, HugeLimitDoesNotOverflow) {
  app::State st = oneSub();
  applyAccountStatus(st, {.OK = true, .UsedGb = 1e300, .TrafficGb = 1e300});
  EXPECT_EQ(st.TotalBytes, INT64_MAX);
  EXPECT_EQ(st.UsedBytes, INT64_MAX);
}

// DaysLeft rounds any started day up: 36 hours gives 2 and one second gives 1. An expiry at or
// before now, or a zero or negative one, gives 0. The expiry and byte counts are stored as given.
TEST(ApplyUserInfo, DaysLeftCountsAStartedDay) {
  struct Case {
    int64_t expire;
    int64_t days;
  };
  for (auto c : std::vector<Case>{{kNow + 36 * 3600, 2},
                                  {kNow + 86400, 1},
                                  {kNow + 1, 1},
                                  {kNow, 0},
                                  {kNow - 5, 0},
                                  {0, 0},
                                  {-3, 0}}) {
    app::State st;
    applyUserInfo(st, c.expire, 7, 9, kNow);
    EXPECT_EQ(st.DaysLeft, c.days) << c.expire - kNow;
    EXPECT_EQ(st.ExpireAt, c.expire);
    EXPECT_EQ(st.UsedBytes, 7);
    EXPECT_EQ(st.TotalBytes, 9);
  }
}

// Rules are checked in the order expired, traffic, paused, and the first that applies gives the
// reason. When the active sub has its own expiry, its expiry and byte counts replace the state's.
TEST(ConnectBlockReason, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::function<void(app::State&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no subscriptions", [](app::State& s) { s.Subs.clear(); }, "Нет подписки"},
      {"only blank subscriptions",
       [](app::State& s) {
         // Blank or missing URLs do not count as a subscription, but nodes alone do, as the next
         // case shows.
         s.Subs = {{.ID = "a", .URL = "  "}, {.ID = "b"}};
       },
       "Нет подписки"},
      {"links without a URL count", [](app::State& s) { s.Subs = {{.ID = "b", .Nodes = {"vless://x@h:1"}}}; },
       ""},
      {"expired beats traffic and pause",
       [](app::State& s) {
         // An ExpireAt equal to now already counts as expired.
         s.ExpireAt = kNow;
         s.TotalBytes = 10;
         s.UsedBytes = 10;
         s.AccountEnabled = false;
       },
       "Подписка истекла"},
      {"the active sub's expiry wins over the state's",
       [](app::State& s) {
         s.ExpireAt = kNow + 1000;
         s.Subs[1].ExpireAt = kNow - 1;
       },
       "Подписка истекла"},
      {"traffic beats pause",
       [](app::State& s) {
         s.TotalBytes = 10;
         s.UsedBytes = 11;
         s.AccountEnabled = false;
       },
       "Трафик закончился"},
      {"the active sub's traffic when it has an expiry",
       [](app::State& s) {
         s.TotalBytes = 10;
         s.UsedBytes = 11;
         s.Subs[1].ExpireAt = kNow + 100;
         s.Subs[1].TotalBytes = 10;
         s.Subs[1].UsedBytes = 5;
       },
       ""},
      {"paused with its reason",
       [](app::State& s) {
         s.AccountEnabled = false;
         // The stored reason is trimmed before being returned.
         s.BlockReason = " долг ";
       },
       "долг"},
      {"paused without a reason", [](app::State& s) { s.AccountEnabled = false; }, "Доступ приостановлен"},
      {"absent counts as enabled", [](app::State& s) { s.AccountEnabled.reset(); }, ""},
      {"expiry ahead, traffic left",
       [](app::State& s) {
         s.ExpireAt = kNow + 1;
         s.TotalBytes = 10;
         s.UsedBytes = 9;
       },
       ""},
  };
  // Each case starts from a fresh two-sub state, so setups do not accumulate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::State st = oneSub();
    c.setup(st);
    EXPECT_EQ(connectBlockReason(st, kNow), c.reason);
  }
}

}  // namespace
}  // namespace tolvo::subscription
