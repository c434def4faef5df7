/*
 * Checks applySubBundleMeta, which folds a fetched subscription bundle into app::State. The
 * fixture sets up two subscriptions, "a" active and "b", a manual clock fixed at kNow, and a
 * callback that records each notice title. The tests cover usage copying, which record a bundle
 * touches, the paused status and its notice, the expiry notice, and merging mirror URLs into
 * State::SubMirrors.
 */
#include "subscription/sub_meta.h"

#include <gtest/gtest.h>

namespace tolvo::subscription {
namespace {

// 2027-01-15 09:00:00 UTC, 12:00 in Moscow.
constexpr int64_t kNow = 1'800'003'600;

class SubMeta : public ::testing::Test {
 protected:
  // Each test starts from the same two records with small distinct numbers, so any field the
  // bundle overwrites or leaves alone is easy to see.
  void SetUp() override {
    a.clock = &clock;
    a.state.Subs = {
        {.ID = "a", .URL = "https://svc.test/sub/user/AAA", .ExpireAt = 5, .UsedBytes = 6, .TotalBytes = 7},
        {.ID = "b", .URL = "https://svc.test/sub/user/BBB", .ExpireAt = 8, .UsedBytes = 9, .TotalBytes = 10}};
    a.state.ActiveID = "a";
  }
  // Takes a.mu around the call, so applySubBundleMeta runs with the app lock held. The notify
  // callback keeps only the title and ignores its second argument.
  void apply(const std::string& id, const SubBundle& b) {
    std::lock_guard lock(a.mu);
    applySubBundleMeta(a, id, b, [this](const std::string& t, const std::string&) { titles.push_back(t); });
  }

  // The clock is in milliseconds, so it is kNow seconds times 1000.
  base::ManualClock clock{kNow * 1000};
  app::App a;
  std::vector<std::string> titles;
};

// An empty id applies the bundle to the active subscription "a". Usage goes both into Subs[0] and
// into the top-level State fields. The fetched URL becomes LastGoodSubURL, and AccountEnabled
// becomes true.
TEST_F(SubMeta, UsageOfTheActiveSubscription) {
  apply("", {.ExpireAt = kNow + 10 * 86400,
             .UsedBytes = 100,
             .TotalBytes = 1000,
             .FetchedURL = "https://svc.test/sub/user/AAA"});
  const app::State& st = a.state;
  EXPECT_EQ(st.Subs[0].ExpireAt, kNow + 10 * 86400);
  EXPECT_EQ(st.Subs[0].UsedBytes, 100);
  EXPECT_EQ(st.Subs[0].TotalBytes, 1000);
  EXPECT_EQ(st.ExpireAt, kNow + 10 * 86400);
  // ExpireAt is kNow plus 10*86400 seconds, so DaysLeft comes out as 10 whole days.
  EXPECT_EQ(st.DaysLeft, 10);
  EXPECT_EQ(st.UsedBytes, 100);
  EXPECT_EQ(st.TotalBytes, 1000);
  EXPECT_EQ(st.LastGoodSubURL, "https://svc.test/sub/user/AAA");
  EXPECT_EQ(st.AccountEnabled, std::optional<bool>(true));
  EXPECT_TRUE(titles.empty());
}

// A bundle that carries no usage resets the top-level figures to 0. The subscription record keeps
// its old 5/6/7.
TEST_F(SubMeta, BundleWithoutUsageZeroesTheStateButNotTheSub) {
  a.state.ExpireAt = 123;
  a.state.DaysLeft = 4;
  a.state.UsedBytes = 5;
  a.state.TotalBytes = 6;
  apply("a", {.FetchedURL = "https://svc.test/sub/user/AAA"});
  EXPECT_EQ(a.state.ExpireAt, 0);
  EXPECT_EQ(a.state.DaysLeft, 0);
  EXPECT_EQ(a.state.UsedBytes, 0);
  EXPECT_EQ(a.state.TotalBytes, 0);
  EXPECT_EQ(a.state.Subs[0].ExpireAt, 5);
  EXPECT_EQ(a.state.Subs[0].UsedBytes, 6);
  EXPECT_EQ(a.state.Subs[0].TotalBytes, 7);
}

// Id "b" is not active. Only Subs[1] changes, and State::ExpireAt stays 123. AccountEnabled stays
// unset.
TEST_F(SubMeta, OtherSubscriptionTouchesOnlyItsOwnRecord) {
  a.state.ExpireAt = 123;
  apply("b", {.ExpireAt = kNow + 50,
              .UsedBytes = 1,
              .TotalBytes = 2,
              .FetchedURL = "https://mirror.test/sub/user/BBB"});
  EXPECT_EQ(a.state.Subs[1].ExpireAt, kNow + 50);
  EXPECT_EQ(a.state.ExpireAt, 123);
  EXPECT_EQ(a.state.LastGoodSubURL, "");  // not the active subscription's identity
  EXPECT_FALSE(a.state.AccountEnabled.has_value());
}

// The status is matched after trimming and without regard to case, so " PAUSED " counts as paused.
TEST_F(SubMeta, PausedInCapitalsDisablesAndNotifiesOnce) {
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA", .Status = " PAUSED "});
  EXPECT_EQ(a.state.AccountEnabled, std::optional<bool>(false));
  EXPECT_EQ(a.state.BlockReason, "Доступ приостановлен");
  EXPECT_EQ(a.state.ExpiryNoticeKind, "paused");
  EXPECT_EQ(titles, std::vector<std::string>{"Доступ приостановлен"});
  // A second paused answer adds no title, so the notice fires only on the change into the paused
  // state.
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA", .Status = "paused"});
  EXPECT_EQ(titles.size(), 1u);

  // The next good answer lifts the pause and its reason; another reason stays.
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA"});
  EXPECT_EQ(a.state.AccountEnabled, std::optional<bool>(true));
  EXPECT_EQ(a.state.BlockReason, "");
  // A block reason set by something other than the pause must survive both a later paused answer
  // and a later good one.
  a.state.BlockReason = "долг";
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA", .Status = "paused"});
  EXPECT_EQ(a.state.BlockReason, "долг");
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA"});
  EXPECT_EQ(a.state.BlockReason, "долг");
}

// The subscription is already expired, so the expiry notice wins and the pause title is never
// sent.
TEST_F(SubMeta, PausedAfterExpiryShowsNoPauseNotice) {
  apply("", {.ExpireAt = kNow - 10, .FetchedURL = "https://svc.test/sub/user/AAA", .Status = "paused"});
  EXPECT_EQ(titles, std::vector<std::string>{"Срок подписки закончился"});
  EXPECT_EQ(a.state.ExpiryNoticeKind, "expired");
}

// The bundle's mirrors are trimmed. Blanks, the fetched URL itself, a URL for another subscription
// id and unsafe hosts are dropped.
TEST_F(SubMeta, MirrorsAreCheckedMergedAndCapped) {
  a.state.SubMirrors = {"https://old1.test/sub/user/AAA", "https://b1.test/x", "https://old2.test/y",
                        "http://127.0.0.1:8080/sub/user/AAA"};
  std::vector<std::string> fromBundle = {" https://b1.test/x ",
                                         "https://svc.test/sub/user/AAA",
                                         "",
                                         "https://other.test/sub/user/ZZZ",
                                         "http://localhost/sub",
                                         "http://169.254.169.254/latest",
                                         "https://b2.test/x",
                                         "https://b3.test/x",
                                         "https://b4.test/x",
                                         "https://b5.test/x",
                                         "https://b6.test/x"};
  apply("", {.FetchedURL = "https://svc.test/sub/user/AAA", .Mirrors = fromBundle});
  EXPECT_EQ(a.state.SubMirrors,
            (std::vector<std::string>{"https://b1.test/x", "https://b2.test/x", "https://b3.test/x",
                                      "https://b4.test/x", "https://b5.test/x", "https://b6.test/x",
                                      "https://old1.test/sub/user/AAA", "https://old2.test/y"}));

  // Without a fetched URL the list stays.
  apply("", {.Mirrors = {"https://new.test/"}});
  // A bundle with no FetchedURL leaves the mirror list as it was, eight entries with b1 first.
  EXPECT_EQ(a.state.SubMirrors.size(), 8u);
  EXPECT_EQ(a.state.SubMirrors[0], "https://b1.test/x");
}

}  // namespace
}  // namespace tolvo::subscription
