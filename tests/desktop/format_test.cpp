/*
 * Checks humanBytes and formatSessionTimer against fixed tables. The byte table runs twice: once
 * in the default locale and once under a ru_RU.UTF-8 locale built on the fly. The second run shows
 * that a locale whose printf writes a decimal comma does not change the byte texts.
 */
#include "desktop/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "base/process.h"
#include "kit/temp_home.h"

namespace tolvo::desktop {
namespace {

// Builds ru_RU.UTF-8 into a temporary folder, since the host may have no Russian locale.
class RussianLocale {
 public:
  // Each step that cannot go on returns early and leaves ok_ false, so the test skips instead of
  // failing when localedef is missing, fails, or writes no locale folder. LOCPATH is set before
  // setlocale so the C library finds the locale in the temporary folder.
  RussianLocale() {
    if (base::lookPath("localedef").empty()) return;
    auto r = base::runProgram({"localedef", "-i", "ru_RU", "-f", "UTF-8", home_.file("ru_RU.UTF-8")},
                              {.timeoutMs = 60'000});
    if (!r || !home_.exists("ru_RU.UTF-8")) return;
    setenv("LOCPATH", home_.path().c_str(), 1);
    ok_ = std::setlocale(LC_ALL, "ru_RU.UTF-8") != nullptr;
  }
  // Restores the C locale before dropping LOCPATH, so later tests in the process print numbers
  // with a point again.
  ~RussianLocale() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
  bool ok() const { return ok_; }

 private:
  testkit::TempHome home_;
  bool ok_ = false;
};

// The table pins the unit boundaries. 1048575 bytes stays in КБ as 1024.0 because 1023.999 rounds
// up. Gigabytes get two decimals: 5905580032 / 2^30 = 5.50. Negative sizes read as zero bytes.
void expectByteTexts() {
  const std::pair<int64_t, const char*> table[] = {
      {-5, "0 Б"},
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1048575, "1024.0 КБ"},
      {1048576, "1.0 МБ"},
      {12897485, "12.3 МБ"},
      {1073741824, "1.00 ГБ"},
      {5905580032, "5.50 ГБ"},
  };
  for (auto [n, want] : table) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(HumanBytes, CountsIn1024s) {
  expectByteTexts();
}

TEST(HumanBytes, IgnoresARussianLocale) {
  RussianLocale ru;
  if (!ru.ok()) GTEST_SKIP() << "no ru_RU locale can be built here";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 12.3);
  // Proves the locale really took effect: printf now writes a comma, so a humanBytes that followed
  // the locale would fail the table below.
  ASSERT_STREQ(buf, "12,3");  // the locale is really in force
  expectByteTexts();
}

TEST(FormatSessionTimer, ShowsTheElapsedTimeUncapped) {
  base::ManualClock clock(1'700'000'000'000);
  const int64_t now = clock.unixMs();
  const std::pair<int64_t, const char*> table[] = {
      {0, "00:00:00"},
      {-1, "00:00:00"},
      {now, "00:00:00"},
      {now - 999, "00:00:00"},
      {now - 61'500, "00:01:01"},
      {now - 3'599'000, "00:59:59"},
      {now - 100LL * 3600 * 1000, "100:00:00"},
      {now + 5000, "00:00:00"},  // a start in the future counts as now
  };
  // The clock is fixed, so each start gives an exact elapsed time. For example, now - 61500 is
  // 61.5 s, shown cut down to 00:01:01. Hours do not wrap, and a zero or negative start reads as
  // no time.
  for (auto [start, want] : table) EXPECT_EQ(formatSessionTimer(start, clock), want) << start;
}

}  // namespace
}  // namespace tolvo::desktop
