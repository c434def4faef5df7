/*
 * Tests the user-facing account texts: the date format, the four account cards with their quota
 * percentage, the one-line chip and the plan labels. Dates depend on the local time zone, so
 * LocalZone sets TZ for the scope of a test and restores it afterwards. buildFixed prints numbers
 * with the C library's %.*f, giving an independent check of how large traffic figures are written.
 */
#include "subscription/account_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace tolvo::subscription {
namespace {

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// Dates are written in the local zone; each test fixes it.
class LocalZone {
 public:
  // Saves any previous TZ before overwriting it. tzset makes the C library reread the zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved zone, or unsets TZ when nothing was saved. An empty saved value is treated
  // as nothing saved.
  ~LocalZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

// The C library's own fixed form, as a second opinion.
std::string buildFixed(double v, int decimals) {
  // 1024 bytes is enough for %.1f of the largest double, which has 309 integer digits.
  std::vector<char> buf(1024);
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
  return buf.data();
}

// Non-positive times print a dash. The same instant, 22:30 UTC, falls on the next day in Moscow at
// UTC+3. The nested zones unwind in reverse, so msk restores UTC and utc restores the original.
TEST(AccountDate, LocalZoneAndEmpty) {
  LocalZone utc("UTC");
  EXPECT_EQ(formatAccountDate(0), "—");
  EXPECT_EQ(formatAccountDate(-1), "—");
  EXPECT_EQ(formatAccountDate(1'798'151'400), "24.12.2026");  // 22:30 UTC
  LocalZone msk("Europe/Moscow");
  EXPECT_EQ(formatAccountDate(1'798'151'400), "25.12.2026");
}

// One active subscription with a URL identity, so cards without account data show loading texts
// rather than dashes.
app::State withSub() {
  app::State st;
  st.Subs = {{.ID = "s", .URL = "https://svc.test/sub/user/A"}};
  st.ActiveID = "s";
  return st;
}

// Expected plan, expiry, devices and traffic cards, then the quota percentage (-1 when none is
// shown) and the chip text.
struct CardCase {
  const char* name;
  std::function<void(app::State&)> setup;
  std::string plan, expiry, devices, traffic;
  int64_t pct;
  std::string chip;
};

TEST(AccountCards, EveryAccountState) {
  LocalZone utc("UTC");
  const std::vector<CardCase> cases = {
      {"empty state", [](app::State& s) { s = app::State(); }, "Тариф: —", "Срок: —", "Устройства: —",
       "Трафик: —", -1, "аккаунт не загружен"},
      {"subscription without account data", [](app::State&) {}, "Тариф: загрузка…", "Срок: ∞ · бессрочно",
       "Устройства: загрузка…", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: загрузка… · Срок: ∞ · бессрочно · Устройства: загрузка… · Трафик: 0 ГБ / ∞"},
      {"paid with limits",
       [](app::State& s) {
         // 36 hours ahead shows 2 days. 12.34 of 50 GB is written as 12.3, and the quota is 24
         // percent because 24.68 is truncated.
         s.ExpireAt = kNow + 36 * 3600;
         s.UsedGb = 12.34;
         s.TrafficGb = 50;
         s.IpLimit = 3;
         s.DevicesUsed = 1;
         s.AccountName = "Иван";
       },
       "Тариф: оплачен", "Срок: 2 дн. · до 16.01.2027", "Устройства: 1 из 3", "Трафик: 12.3 / 50 ГБ", 24,
       "Тариф: оплачен · Срок: 2 дн. · до 16.01.2027 · Устройства: 1 из 3 · Трафик: 12.3 / 50 ГБ"},
      {"days from the service win",
       [](app::State& s) {
         s.ExpireAt = kNow + 36 * 3600;
         s.DaysLeft = 5;
       },
       "Тариф: оплачен", "Срок: 5 дн. · до 16.01.2027", "Устройства: —", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: оплачен · Срок: 5 дн. · до 16.01.2027 · Трафик: 0 ГБ / ∞"},
      {"expired, active sub's expiry",
       [](app::State& s) {
         // The active sub's expiry, equal to now, wins over the state's later one and reads as
         // expired.
         s.ExpireAt = kNow + 999999;
         s.Subs[0].ExpireAt = kNow;
       },
       "Тариф: оплачен", "Срок: истёк · до 15.01.2027", "Устройства: —", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: оплачен · Срок: истёк · до 15.01.2027 · Трафик: 0 ГБ / ∞"},
      {"used up",
       [](app::State& s) {
         // 1073741824 bytes used of the same total is 1 GB of 1 GB, so traffic reads as finished
         // and the quota is 100.
         s.TotalBytes = 1073741824;
         s.UsedBytes = 1073741824;
       },
       "Тариф: загрузка…", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: закончился", 100,
       "Тариф: загрузка… · Срок: ∞ · бессрочно · Трафик: закончился"},
      {"administrator",
       [](app::State& s) {
         s.AccountAdmin = true;
         s.UsedBytes = 5 * 1073741824LL;
         s.AccountName = "root";
       },
       "Тариф: админ", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: 5.0 ГБ / ∞", -1,
       "Тариф: админ · Срок: ∞ · бессрочно · Трафик: 5.0 ГБ / ∞"},
      {"administrator is never out of traffic",
       [](app::State& s) {
         // Used above total caps the percentage at 100, but an admin still sees the figures
         // instead of "finished".
         s.AccountAdmin = true;
         s.TotalBytes = 2 * 1073741824LL;
         s.UsedBytes = 3 * 1073741824LL;
       },
       "Тариф: админ", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: 3.0 / 2 ГБ", 100,
       "Тариф: админ · Срок: ∞ · бессрочно · Трафик: 3.0 / 2 ГБ"},
      {"paused without reason",
       [](app::State& s) {
         s.AccountEnabled = false;
         s.AccountPlanID = "  D30 ";
         s.IpLimit = 3;
         // The plan id is trimmed and case-folded. A negative device count is shown as 0 when a
         // limit exists.
         s.DevicesUsed = -1;
       },
       "Тариф: 30 дней", "Срок: приостановлен", "Устройства: 0 из 3", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: 30 дней · Срок: приостановлен · Устройства: 0 из 3 · Трафик: 0 ГБ / ∞"},
      {"paused with reason, devices without limit",
       [](app::State& s) {
         s.AccountEnabled = false;
         s.BlockReason = " долг ";
         s.DevicesUsed = 4;
         // 3.25 written with %.1f comes out as 3.2. With no IP limit, devices are shown against ∞.
         s.UsedGb = 3.25;
       },
       "Тариф: загрузка…", "Срок: долг", "Устройства: 4 / ∞", "Трафик: 3.2 ГБ / ∞", -1,
       "Тариф: загрузка… · Срок: долг · Устройства: 4 / ∞ · Трафик: 3.2 ГБ / ∞"},
      {"named account without expiry is unlimited", [](app::State& s) { s.AccountName = "Иван"; },
       "Тариф: бессрочный", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: бессрочный · Срок: ∞ · бессрочно · Трафик: 0 ГБ / ∞"},
      {"trial flag", [](app::State& s) { s.AccountTrial = true; }, "Тариф: пробный", "Срок: ∞ · бессрочно",
       "Устройства: загрузка…", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: пробный · Срок: ∞ · бессрочно · Устройства: загрузка… · Трафик: 0 ГБ / ∞"},
      {"plan text wins over everything",
       [](app::State& s) {
         // Plan text, trimmed, is used over the admin flag and over the plan id.
         s.AccountPlan = " Год ";
         s.AccountAdmin = true;
         s.AccountPlanID = "eco";
       },
       "Тариф: Год", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: 0 ГБ / ∞", -1,
       "Тариф: Год · Срок: ∞ · бессрочно · Трафик: 0 ГБ / ∞"},
      {"bytes larger than the GB figures",
       [](app::State& s) {
         // When the byte counts exceed the GB fields, the bytes are used: 3 of 4 GB gives 75
         // percent.
         s.UsedGb = 1;
         s.UsedBytes = 3 * 1073741824LL;
         s.TrafficGb = 2;
         s.TotalBytes = 4 * 1073741824LL;
       },
       "Тариф: загрузка…", "Срок: ∞ · бессрочно", "Устройства: —", "Трафик: 3.0 / 4 ГБ", 75,
       "Тариф: загрузка… · Срок: ∞ · бессрочно · Трафик: 3.0 / 4 ГБ"},
  };
  // The chip joins the cards with " · " and leaves out any card that reads "—". The empty state
  // shows its own not-loaded text instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::State st = withSub();
    c.setup(st);
    AccountCards got = accountCards(st, kNow);
    EXPECT_EQ(got.plan, c.plan);
    EXPECT_EQ(got.expiry, c.expiry);
    EXPECT_EQ(got.devices, c.devices);
    EXPECT_EQ(got.traffic, c.traffic);
    EXPECT_EQ(got.quotaPct, c.pct);
    EXPECT_EQ(accountChipText(st, kNow), c.chip);
  }
}

// Figures too large for a short buffer are still written whole, digit by digit.
TEST(AccountCards, HugeTrafficFiguresAreWrittenWhole) {
  // 1e300 written with %.1f is 301 digits plus ".0", 303 characters in all, and must not be cut
  // short.
  app::State st = withSub();
  st.UsedGb = 1e300;
  EXPECT_EQ(accountCards(st, kNow).traffic, "Трафик: " + std::string(buildFixed(1e300, 1)) + " ГБ / ∞");
  st.TrafficGb = std::numeric_limits<double>::max();
  const std::string t = accountCards(st, kNow).traffic;
  EXPECT_EQ(t, "Трафик: " + buildFixed(1e300, 1) + " / " + buildFixed(std::numeric_limits<double>::max(), 0) +
                   " ГБ");
  // 303 characters for the used figure plus 309 for the largest double written with no decimals.
  EXPECT_EQ(t.size(), std::string("Трафик:  /  ГБ").size() + 303 + 309);
}

// Ids are trimmed and matched without regard to case. An unknown id falls back to the loading
// label.
TEST(AccountCards, PlanIds) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"d30", "30 дней"},   {"D60", "60 дней"},        {" d90 ", "90 дней"}, {"eco", "эко"},
      {"TRIAL", "пробный"}, {"forever", "бессрочный"}, {"wife", "семейный"}, {"unknown", "загрузка…"}};
  for (const auto& [id, label] : ids) {
    app::State st = withSub();
    st.AccountPlanID = id;
    EXPECT_EQ(planLabel(st), label) << id;
  }
}

// With no subscription but a name, the chip is the trimmed name.
TEST(AccountCards, ChipFallsBackToTheNameOrAPlainText) {
  // Every card left out: a state whose cards all end in ": —" only exists without a subscription.
  app::State st;
  st.AccountName = "  Иван ";
  EXPECT_EQ(accountChipText(st, kNow), "Иван");
}

}  // namespace
}  // namespace tolvo::subscription
