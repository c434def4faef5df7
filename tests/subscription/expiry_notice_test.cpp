/*
 * Checks the subscription expiry notices. expiryDueKind picks the stage that is due (d3, d1 or
 * expired) from the expiry, the time now and the kind and expiry recorded earlier.
 * expiryNoticeText turns a stage into a Russian title and body, and expiryInDayWindow allows
 * showing only in Moscow daytime hours. syncExpiryNotice joins them on an app::State and records
 * ExpiryNoticeKind and ExpiryNoticeExpire so each stage shows once. expiryNotifyLoop repeats that
 * on an app::App every kExpiryCheckMs, saves the state, and runs notify-send when no notifier is
 * given.
 */
#include "subscription/expiry_notice.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/sealed_state.h"
#include "base/files.h"
#include "base/text.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "subscription/account_state.h"
#include "subscription/expiry_loop.h"

namespace tolvo::subscription {
namespace {

// 2027-01-15 09:00:00 UTC, 12:00 in Moscow.
constexpr int64_t kNoonMsk = 1'800'003'600;
constexpr int64_t kHour = 3600, kDay = 86400;

struct Shown {
  std::vector<NoticeText> list;
  // The callback captures this, so a Shown must outlive every call of it.
  Notify notify() {
    return [this](const std::string& t, const std::string& b) { list.push_back({t, b}); };
  }
};

// A stage is due when the time left is at most three days (d3), one day (d1) or zero (expired),
// and it ranks above the recorded kind. Expired ranks over d1, d1 over d3, and any other text
// ranks 0. A recorded expiry more than 36 hours (129600 s) away from the current one counts as a
// different expiry, so its record holds nothing back.
TEST(ExpiryDueKind, StagesRanksAndMovedExpiry) {
  struct Case {
    const char* name;
    int64_t left;  // expiry minus now
    std::string recorded;
    int64_t recordedShift;  // recorded expiry minus expiry; kNone: nothing recorded
    std::string due;
  };
  constexpr int64_t kNone = INT64_MIN;
  const std::vector<Case> cases = {
      {"3 days, nothing recorded", 3 * kDay, "", kNone, "d3"},
      {"just over 3 days", 3 * kDay + 1, "", kNone, ""},
      {"21 days never", 21 * kDay, "", kNone, ""},
      {"1 day", kDay, "", kNone, "d1"},
      {"d3 recorded, still d3", 2 * kDay, "d3", 0, ""},
      {"d3 recorded, now d1", kDay - 1, "d3", 0, "d1"},
      {"d1 recorded, 20 hours left", 20 * kHour, "d1", 0, ""},
      {"d1 recorded, expired", 0, "d1", 0, "expired"},
      {"expired recorded", -5, "expired", 0, ""},
      {"paused ranks 0", 2 * kDay, "paused", 0, "d3"},
      {"unknown kind ranks 0", 2 * kDay, "weird", 0, "d3"},
      {"renewed by 30 days reopens d3 once close", 3 * kDay, "d1", -30 * kDay, "d3"},
      {"moved exactly 36 hours is the same expiry", kDay, "d1", 129600, ""},
      {"moved by more than 36 hours", kDay, "d1", 129601, "d1"},
      {"no expiry", kNone, "", kNone, ""},
  };
  const int64_t now = kNoonMsk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero stands for no expiry and, in recExp, for nothing recorded.
    const int64_t expire = c.left == kNone ? 0 : now + c.left;
    const int64_t recExp = c.recordedShift == kNone ? 0 : expire + c.recordedShift;
    EXPECT_EQ(expiryDueKind(expire, now, c.recorded, recExp), c.due);
  }
}

// Expiries recorded in a damaged state reach the ends of the 64-bit range; the distance between
// them saturates instead of overflowing.
TEST(ExpiryDueKind, RecordedExpiriesAtTheEndsOfTheRange) {
  struct Case {
    int64_t expire, now, recorded;
    std::string due;
  };
  // In the first two cases the distance to the recorded expiry saturates far past 36 hours, so d1
  // is due again. In the third the time left saturates high and nothing is due. In the fourth it
  // saturates negative and expired is due.
  const Case cases[] = {
      {kNoonMsk + kDay, kNoonMsk, INT64_MIN, "d1"},
      {kNoonMsk + kDay, kNoonMsk, INT64_MAX, "d1"},
      {INT64_MAX, INT64_MIN, INT64_MIN, ""},
      {1, INT64_MAX, INT64_MAX, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.expire) + " " + std::to_string(c.now) + " " + std::to_string(c.recorded));
    EXPECT_EQ(expiryDueKind(c.expire, c.now, "d1", c.recorded), c.due);
  }
  EXPECT_EQ(daysUntil(INT64_MAX, 0), INT64_MAX / 86400);
  EXPECT_EQ(daysUntil(INT64_MIN, 1), (INT64_MIN + 86399) / 86400);
}

TEST(ExpiryNoticeText, TextsAndPluralForms) {
  // Days are rounded up: two days and one second read as 3.
  auto d3 = expiryNoticeText("d3", kNoonMsk + 2 * kDay + 1, kNoonMsk);
  EXPECT_EQ(d3.title, "Подписка заканчивается через 3 дня");
  EXPECT_EQ(d3.body, "Продлите в боте или кабинете, чтобы VPN не отключился.");
  EXPECT_EQ(expiryNoticeText("d1", 0, 0).title, "Подписка заканчивается завтра");
  EXPECT_EQ(expiryNoticeText("d1", 0, 0).body,
            "Продлите в Telegram-боте или кабинете, чтобы доступ не прервался.");
  EXPECT_EQ(expiryNoticeText("expired", 0, 0).title, "Срок подписки закончился");
  EXPECT_EQ(expiryNoticeText("expired", 0, 0).body,
            "VPN недоступен до продления. Откройте приложение или бота.");
  // An expiry already 100 seconds past still reads as 1 day.
  EXPECT_EQ(expiryNoticeText("d3", kNoonMsk - 100, kNoonMsk).title, "Подписка заканчивается через 1 день");

  // A last digit of 1, but not 11, takes день; a last digit of 2 to 4, but not 12 to 14, takes
  // дня; everything else, 0 included, takes дней.
  const std::vector<std::pair<int64_t, std::string>> words = {
      {1, "день"},   {2, "дня"},    {4, "дня"},    {5, "дней"},  {11, "дней"},
      {12, "дней"},  {14, "дней"},  {21, "день"},  {22, "дня"},  {25, "дней"},
      {101, "день"}, {111, "дней"}, {112, "дней"}, {122, "дня"}, {0, "дней"}};
  for (const auto& [n, word] : words) EXPECT_EQ(russianDaysWord(n), word) << n;
}

TEST(ExpiryWindow, MoscowHoursAndTheFixedFallback) {
  struct Case {
    int64_t at;
    bool in;
  };
  const int64_t midnightMsk = kNoonMsk - 12 * kHour;
  // The window runs from 08:00 up to, but not including, 21:00 Moscow time.
  for (auto c : std::vector<Case>{{midnightMsk + 8 * kHour - 1, false},
                                  {midnightMsk + 8 * kHour, true},
                                  {kNoonMsk, true},
                                  {midnightMsk + 21 * kHour - 1, true},
                                  {midnightMsk + 21 * kHour, false},
                                  {midnightMsk + 22 * kHour, false}})
    EXPECT_EQ(expiryInDayWindow(c.at), c.in) << (c.at - midnightMsk) / 60 << " min";

  // In July 2012 Moscow was four hours east of UTC: the zone data knows, the fixed offset does not.
  const int64_t summer2012 = 1'341'118'800;  // 2012-07-01 05:00 UTC
  EXPECT_EQ(zoneHour(summer2012), 9);
  // A zone name that cannot be found falls back to a fixed offset three hours east of UTC, which
  // gives 8 where the zone data gives 9.
  EXPECT_EQ(zoneHour(summer2012, "Nowhere/Missing"), 8);
  EXPECT_EQ(zoneHour(kNoonMsk, "Nowhere/Missing"), 12);
}

TEST(SyncExpiryNotice, ShownOnceInsideTheWindowAndRecorded) {
  app::State st;
  st.Subs = {{.ID = "s", .URL = "https://svc.test/sub/user/A"}};
  st.ActiveID = "s";
  st.ExpireAt = kNoonMsk + 2 * kDay + 1;
  Shown shown;

  // 22:00 Moscow: nothing shown, nothing recorded.
  syncExpiryNotice(st, kNoonMsk + 10 * kHour, shown.notify());
  EXPECT_TRUE(shown.list.empty());
  EXPECT_EQ(st.ExpiryNoticeKind, "");

  // 08:00 the next morning: shown and recorded, then not again.
  const int64_t morning = kNoonMsk + 20 * kHour;
  syncExpiryNotice(st, morning, shown.notify());
  ASSERT_EQ(shown.list.size(), 1u);
  // At 08:00 the expiry is 28 hours and one second away: the stage is d3, but the count rounds up
  // to 2 days.
  EXPECT_EQ(shown.list[0].title, "Подписка заканчивается через 2 дня");
  EXPECT_EQ(st.ExpiryNoticeKind, "d3");
  EXPECT_EQ(st.ExpiryNoticeExpire, st.ExpireAt);
  syncExpiryNotice(st, morning + kHour, shown.notify());
  EXPECT_EQ(shown.list.size(), 1u);

  // Renewed for 30 days: nothing until three days before the new expiry.
  st.ExpireAt += 30 * kDay;
  // The record's expiry is now 30 days off, yet with over 31 days left no stage is due.
  syncExpiryNotice(st, morning + 2 * kHour, shown.notify());
  EXPECT_EQ(shown.list.size(), 1u);
  // This falls at 12:00:01 Moscow, inside the window, and the old record no longer holds d3 back.
  syncExpiryNotice(st, st.ExpireAt - 3 * kDay, shown.notify());
  ASSERT_EQ(shown.list.size(), 2u);
  EXPECT_EQ(shown.list[1].title, "Подписка заканчивается через 3 дня");

  // Without subscriptions nothing is due.
  st.Subs.clear();
  st.ExpiryNoticeKind.clear();
  // With no subscriptions no stage is due, even though the record was cleared and the expiry is
  // now.
  syncExpiryNotice(st, st.ExpireAt, shown.notify());
  EXPECT_EQ(shown.list.size(), 2u);
}

// The loop thread and the test share a.state under a.mu. The ManualClock moves only when advanced,
// so the test sets off each pass.
class ExpiryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::ensureDir(app::appDir(), 0700).ok());
    a.dir = app::appDir();
    a.diskWritable = true;
    a.clock = &clock;
    a.state = app::defaultState();
    a.state.Subs = {{.ID = "s", .URL = "https://svc.test/sub/user/A"}};
    a.state.ActiveID = "s";
    a.state.ExpireAt = kNoonMsk + 2 * kDay + 1;
  }
  // Reads the state back from disk, to see what the loop saved.
  std::string savedKind() { return app::loadState(a.dir).state.ExpiryNoticeKind; }
  std::string recorded() {
    std::lock_guard lock(a.mu);
    return a.state.ExpiryNoticeKind;
  }

  testkit::TempHome home;
  base::ManualClock clock{kNoonMsk * 1000};
  app::App a;
};

TEST_F(ExpiryLoop, ChecksAtOnceThenEveryHalfHourUntilStopped) {
  std::mutex shownMu;
  std::vector<std::string> titles;
  Notify notify = [&](const std::string& t, const std::string&) {
    std::lock_guard lock(shownMu);
    titles.push_back(t);
  };
  auto count = [&] {
    std::lock_guard lock(shownMu);
    return titles.size();
  };
  {
    std::jthread loop([&](std::stop_token stop) { expiryNotifyLoop(a, stop, notify); });
    // One sleeper means the first pass is over and the loop is waiting on the clock, so the checks
    // below do not race it.
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(recorded(), "d3");
    EXPECT_EQ(savedKind(), "d3");

    // One day and a second later the next pass finds "d1" due.
    clock.advance((kDay + 1) * 1000);
    ASSERT_TRUE(testkit::waitFor([&] { return recorded() == "d1"; }));
    ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(savedKind(), "d1");

    // Less than half an hour: no pass.
    {
      std::lock_guard lock(a.mu);
      // Clearing the record makes d1 due again, so the next pass shows in the record.
      a.state.ExpiryNoticeKind.clear();
    }
    // One second short of kExpiryCheckMs the loop still sleeps and no pass runs.
    clock.advance(kExpiryCheckMs - 1000);
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_EQ(recorded(), "");
    clock.advance(1000);
    ASSERT_TRUE(testkit::waitFor([&] { return recorded() == "d1"; }));
  }  // the stop request ends the sleep and the thread is joined
  EXPECT_EQ(clock.sleepers(), 0);
  // The third title is the d1 notice shown again after the record was cleared.
  EXPECT_EQ(count(), 3u);
}

TEST_F(ExpiryLoop, NoticeReachesTheDesktopNotifier) {
  testkit::FakeBin bin;
  const std::string log = home.file("notify.log");
  // Each call appends its arguments, each followed by '|', then a newline.
  bin.script("notify-send", "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n");
  // With under a day left at noon, d1 is due on the first pass.
  a.state.ExpireAt = kNoonMsk + kDay - 60;
  // With no notify argument, the default runs notify-send with '-a', the application name, '--',
  // then the title and body.
  std::jthread loop([&](std::stop_token stop) { expiryNotifyLoop(a, stop); });
  ASSERT_TRUE(
      testkit::waitFor([&] { return base::readFile(log).valueOr("").find('\n') != std::string::npos; }));
  EXPECT_EQ(
      base::readFile(log).valueOr(""),
      "-a|TOLVO-VPN|--|Подписка заканчивается завтра|Продлите в Telegram-боте или кабинете, чтобы доступ не "
      "прервался.|\n");
}

}  // namespace
}  // namespace tolvo::subscription
