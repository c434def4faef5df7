/*
 * Table tests for the window's pure helpers. They cover how a status line and an account are
 * sorted into groups, how select labels turn into API values, and how the fastest link is picked
 * from a latency table.
 */
#include "desktop/deskopt/deskopt.h"

#include <gtest/gtest.h>

namespace tolvo::deskopt {
namespace {

// A running core counts as connected whatever the text says. Otherwise the text is matched with
// its case folded and surrounding spaces ignored, and failure words beat progress words:
// "Подключение не удалось" is failed, not in progress.
TEST(ClassifyStatus, ReadsTheStatusLineInAnyCase) {
  struct Case {
    bool running;
    std::string status;
    int want;
  };
  const Case cases[] = {
      {true, "Ошибка: что угодно", kStatusConnected},
      {true, "", kStatusConnected},
      {false, "Подключено · a · b · c", kStatusInProgress},
      {false, "  ПЕРЕПОДКЛЮЧАЮСЬ… ", kStatusInProgress},  // upper-case Cyrillic must fold
      {false, "Восстанавливаю туннель", kStatusInProgress},
      {false, "Смена сервера", kStatusInProgress},
      {false, "Ошибка запуска ядра", kStatusFailed},
      {false, "ядро: НЕ УДАЛОСЬ", kStatusFailed},
      {false, "Подписка ИСТЁК срок", kStatusFailed},
      {false, "Подписка приостановлена", kStatusFailed},
      {false, "Подключение не удалось", kStatusFailed},  // failure words win over progress words
      {false, "Отключено", kStatusIdle},
      {false, "", kStatusIdle},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyStatus(c.running, c.status), c.want) << c.status;
}

// The cases pin the bands. 8 days is fine, 3 to 7 is soon, 0 to 2 is urgent and a negative count
// is none. A non-blank reason or a disabled account is urgent at any count, while a reason of only
// spaces and a tab counts as no reason.
TEST(ClassifyAccount, GroupsTheDaysLeft) {
  struct Case {
    int64_t days;
    bool enabled;
    std::string reason;
    int want;
  };
  const Case cases[] = {
      {8, true, "", kAccountFine},          {7, true, "", kAccountSoon},
      {3, true, "", kAccountSoon},          {2, true, "", kAccountUrgent},
      {0, true, "", kAccountUrgent},        {-1, true, "", kAccountNone},
      {100, true, "limit", kAccountUrgent}, {-1, true, " x ", kAccountUrgent},
      {100, false, "", kAccountUrgent},     {30, true, "  \t", kAccountFine},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyAccount(c.days, c.enabled, c.reason), c.want) << c.days;
}

// These cases pin exact spellings. "proxy mode" gives proxy but "a proxy" gives tun, and "Вне vpn"
// gives proxy-all because the match keeps case.
TEST(SelectOptions, MapLabelsToValues) {
  EXPECT_EQ(ModeFromOption("только браузер"), "proxy");
  EXPECT_EQ(ModeFromOption("весь трафик (TUN)"), "tun");
  EXPECT_EQ(ModeFromOption("proxy mode"), "proxy");
  EXPECT_EQ(ModeFromOption("a proxy"), "tun");
  EXPECT_EQ(RouteFromOption("РФ напрямую · вне VPN"), "bypass-ru");
  EXPECT_EQ(RouteFromOption("всё через VPN"), "proxy-all");
  EXPECT_EQ(RouteFromOption("обход РФ"), "bypass-ru");
  EXPECT_EQ(RouteFromOption("bypass"), "bypass-ru");
  EXPECT_EQ(RouteFromOption("Вне vpn"), "proxy-all");  // the tests are case-sensitive
}

// Ties go to the link listed first, and a latency of -1 means unmeasured. When nothing in the list
// is measured the first link wins even if it is empty, but a blank link is passed over when a
// measured one exists.
TEST(PickFastestRaw, KeepsTheEarliestOfTheFastest) {
  const LatencyTable table = {{"a", 50}, {"b", 50}, {"c", -1}, {"d", 20}, {" e ", 5}};
  EXPECT_EQ(PickFastestRaw({"a", "b", "c"}, table), "a");
  EXPECT_EQ(PickFastestRaw({"c", "b", "a"}, table), "b");
  EXPECT_EQ(PickFastestRaw({"a", "d"}, table), "d");
  EXPECT_EQ(PickFastestRaw({"e", " e "}, table), " e ");  // looked up untrimmed
  EXPECT_EQ(PickFastestRaw({"", "c", "x"}, table), "");   // nothing measured: the first, even empty
  EXPECT_EQ(PickFastestRaw({"c", "x"}, table), "c");
  EXPECT_EQ(PickFastestRaw({}, table), "");
  EXPECT_EQ(PickFastestRaw({"  ", "a"}, {{"  ", 1}, {"a", 9}}), "a");  // blank links are skipped
}

}  // namespace
}  // namespace tolvo::deskopt
