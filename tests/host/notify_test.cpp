/*
 * Checks desktop notifications against a fake notify-send that FakeBin puts on PATH, each run of
 * which logs its arguments to a file in the temp home. notifyDesktop is checked for trimming, for
 * the "--" before the texts, for returning at once and for ending a hung notifier. Alerter, built
 * on a ManualClock with a tmpfile as its fallback stream, is checked for rate limiting and for
 * sending to the fallback whatever the notifier did not show. install must run before any call,
 * since it writes the fake.
 */
#include "host/notify.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "desktop_env.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo::host {
namespace {

using testkit::FakeBin;
using testkit::TempHome;
using testkit::waitFor;

// A notify-send stand-in that appends one record per run: its arguments joined by "|". The record
// goes out in one write, so notifiers running side by side never interleave.
class FakeNotifier : public ::testing::Test {
 protected:
  void install(const std::string& after = "exit 0") {
    // printf '%s|' puts a bar after every argument, so -a TOLVO-VPN -- T B is logged as
    // -a|TOLVO-VPN|--|T|B| and an empty argument shows as ||. The after part runs once the record
    // is written.
    bin.script("notify-send",
               "rec=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$rec\" >> '" + log() + "'\n" + after);
  }
  std::string log() const { return home.file("notify.log"); }
  std::vector<std::string> records() {
    auto text = base::readFile(log());
    if (!text) return {};
    auto lines = base::split(*text, '\n');
    // Drops the empty piece after the final newline. A missing log yields no records.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  static std::string readAll(std::FILE* f) {
    // Flushed and rewound, so the read starts at what Alerter wrote through the same stream.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
  bool alive(const std::string& pidFile) {
    auto pid = base::readFile(pidFile);
    // Signal 0 only checks that the pid exists. A missing pid file means not alive.
    return pid && ::kill(std::stoi(base::trim(*pid)), 0) == 0;
  }

  TempHome home;
  FakeBin bin;
};

TEST_F(FakeNotifier, NotificationsAreTrimmedAndEndOptionsFirst) {
  install();
  notifyDesktop("  Подписка истекает \n", "\t через 3 дня  ");
  notifyDesktop("-u critical", "--help");
  notifyDesktop("Пауза", "   ");
  notifyDesktop("\u00A0Истекает\u3000", "\u00A0завтра\u2028");
  // notifyDesktop returns before its notifier ends, so the four records can arrive in any order.
  ASSERT_TRUE(waitFor([&] { return records().size() == 4; }));
  auto got = records();
  std::sort(got.begin(), got.end());  // the three run side by side
  EXPECT_EQ(got, (std::vector<std::string>{
                     "-a|TOLVO-VPN|--|-u critical|--help|",
                     "-a|TOLVO-VPN|--|Истекает|завтра|",
                     "-a|TOLVO-VPN|--|Пауза||",
                     "-a|TOLVO-VPN|--|Подписка истекает|через 3 дня|",
                 }));
}

TEST_F(FakeNotifier, ABlankTitleIsDropped) {
  install();
  notifyDesktop(" \n\t", "body");
  notifyDesktop("\u00A0\u3000", "body");
  notifyDesktop("marker", "");
  // The marker gives something to wait for. The blank titles never reach the notifier, which
  // leaves the marker as the only record.
  ASSERT_TRUE(waitFor([&] { return !records().empty(); }));
  EXPECT_EQ(records(), std::vector<std::string>{"-a|TOLVO-VPN|--|marker||"});
}

TEST_F(FakeNotifier, NotificationDoesNotWaitAndAHungNotifierIsEnded) {
  // The fake logs its pid and then becomes a 30-second sleep. The third argument, 300, is the
  // limit given to it.
  install("echo $$ > '" + home.file("pid") + "'\nexec /bin/sleep 30");
  notifyDesktop("T", "B", 300);
  ASSERT_TRUE(waitFor([&] { return alive(home.file("pid")); }))
      << "the call returned before the notifier ended";
  EXPECT_TRUE(waitFor([&] { return !alive(home.file("pid")); }));
}

TEST_F(FakeNotifier, AlertsAreRateLimitedFromTheFirstAttempt) {
  install();
  base::ManualClock clock;
  std::FILE* fallback = std::tmpfile();
  ASSERT_NE(fallback, nullptr);
  Alerter alerter(clock, fallback);
  // Times after the first alert; the suppressed ones do not push the next one back, and the wall
  // clock set an hour back or forward on the way moves nothing.
  struct Step {
    int64_t atMs, wallStepMs;
    const char* text;
  } steps[] = {{0, 0, " one "},   {3000, -3'600'000, "two"}, {7999, 0, "three"},
               {8000, 0, "four"}, {9000, 3'600'000, "five"}, {16000, 0, "six"}};
  int64_t now = 0;
  for (const auto& s : steps) {
    // Steps hold absolute times, so the clock advances by the difference from the previous step.
    clock.advance(s.atMs - now);
    clock.stepWall(s.wallStepMs);
    now = s.atMs;
    alerter.alert("TOLVO-VPN", s.text);
  }
  EXPECT_EQ(records(),
            (std::vector<std::string>{"-a|TOLVO-VPN|--|TOLVO-VPN| one |", "-a|TOLVO-VPN|--|TOLVO-VPN|four|",
                                      "-a|TOLVO-VPN|--|TOLVO-VPN|six|"}));
  // Suppressed alerts go to the fallback as title, colon, text. The notifier's record keeps " one
  // " untrimmed.
  EXPECT_EQ(readAll(fallback), "TOLVO-VPN: two\nTOLVO-VPN: three\nTOLVO-VPN: five\n");
  std::fclose(fallback);
}

TEST_F(FakeNotifier, WithoutANotifierAlertsGoToTheFallback) {
  test::ScopedEnv env;
  env.set("PATH", bin.dir());  // nothing installed in it
  base::ManualClock clock;
  std::FILE* fallback = std::tmpfile();
  Alerter alerter(clock, fallback);
  alerter.alert("TOLVO-VPN", "TOLVO-VPN уже запущен.\nОткройте окно из трея.");
  // Multi-line text is written as given, followed by one newline.
  EXPECT_EQ(readAll(fallback), "TOLVO-VPN: TOLVO-VPN уже запущен.\nОткройте окно из трея.\n");
  std::fclose(fallback);
}

TEST_F(FakeNotifier, AHungNotifierHoldsNeitherTheLockNorTheCaller) {
  install("echo $$ > '" + home.file("pid") + "'\nexec /bin/sleep 30");
  base::ManualClock clock;
  std::FILE* fallback = std::tmpfile();
  // The ManualClock never moves here, so the second alert falls inside the rate window opened by
  // the first.
  Alerter alerter(clock, fallback, 2000);
  std::thread first([&] { alerter.alert("TOLVO-VPN", "first"); });
  ASSERT_TRUE(waitFor([&] { return alive(home.file("pid")); }));
  // While the first alert still waits for its notifier, a second one is answered at once.
  alerter.alert("TOLVO-VPN", "second");
  EXPECT_TRUE(alive(home.file("pid")));
  first.join();
  EXPECT_FALSE(alive(home.file("pid"))) << "the notifier is killed at its time limit";
  // The alert whose notifier ran out of time is not lost either.
  EXPECT_EQ(readAll(fallback), "TOLVO-VPN: second\nTOLVO-VPN: first\n");
  std::fclose(fallback);
}

TEST_F(FakeNotifier, AnAlertWhoseNotifierFailsAlsoGoesToTheFallback) {
  struct Case {
    const char* name;
    std::string after;
    const char* fallback;
  } cases[] = {
      {"shown", "exit 0", ""},
      {"no session bus", "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2\nexit 1",
       "TOLVO-VPN: текст\n"},
      {"killed by a signal", "kill -9 $$", "TOLVO-VPN: текст\n"},
  };
  // Each case gets a fresh clock and Alerter, so rate limiting never hides an alert. install
  // rewrites the fake, while the log keeps growing across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.after);
    base::ManualClock clock;
    std::FILE* fallback = std::tmpfile();
    ASSERT_NE(fallback, nullptr);
    Alerter alerter(clock, fallback);
    alerter.alert("TOLVO-VPN", "текст");
    EXPECT_EQ(readAll(fallback), c.fallback);
    std::fclose(fallback);
  }
  EXPECT_EQ(records().size(), 3u) << "every alert was offered to the notifier first";
}

TEST_F(FakeNotifier, TheProcessWideAlertUsesTheNotifier) {
  install();
  alertNative("TOLVO-VPN", "Обновление установлено");
  EXPECT_EQ(records(), std::vector<std::string>{"-a|TOLVO-VPN|--|TOLVO-VPN|Обновление установлено|"});
}

}  // namespace
}  // namespace tolvo::host
