/*
 * Tests the two JSON records kept in the update folder. The back-off record holds off a digest for
 * a growing delay. The pending record counts install attempts of one digest, and from the third
 * attempt it also writes a back-off. A manual clock makes every expiry an exact second, so the
 * tests can compare written files byte for byte, check folder and file modes, and show how digests
 * are folded, how damaged files read and what an unwritable folder does.
 */
#include "selfupdate/ota_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "kit/temp_home.h"

namespace tolvo::selfupdate {
namespace {

class OtaRecordsTest : public ::testing::Test {
 protected:
  testkit::TempHome home;
  std::string dir = home.file("app/update");
  // The clock starts at a fixed millisecond, so nowSec() is an exact whole second that expiry
  // times can be compared against.
  base::ManualClock clock{1'700'000'000'000};
  int64_t nowSec() { return clock.unixMs() / 1000; }
};

TEST_F(OtaRecordsTest, BackoffGrowsPerDigestAndRestartsForAnother) {
  // These are the delays after the first to fifth failure; the fifth repeats 12 hours, so the
  // delay stops growing there.
  const int64_t delays[] = {30 * 60, 2 * 3600, 6 * 3600, 12 * 3600, 12 * 3600};
  for (int i = 0; i < 5; ++i) {
    // " aaaa " and "AAAA" count as one digest because the digest is trimmed and lower-cased, so
    // the failures keep adding up instead of restarting.
    markOtaBackoff(dir, i % 2 ? "AAAA" : " aaaa ", clock);
    auto rec = readOtaBackoff(dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Fails, i + 1);
    EXPECT_EQ(rec->Until, nowSec() + delays[i]);
  }
  EXPECT_EQ(home.mode("app/update"), 0700u);
  EXPECT_EQ(home.mode("app/update/ota-backoff.json"), 0600u);

  // A new digest restarts at one failure with the first delay of 1800 seconds, and the file keeps
  // only that newest digest.
  markOtaBackoff(dir, "bbbb", clock);
  EXPECT_EQ(home.read("app/update/ota-backoff.json"),
            R"({"sha":"bbbb","until":)" + std::to_string(nowSec() + 1800) + R"(,"fails":1})");
}

TEST_F(OtaRecordsTest, BackoffHoldsItsDigestUntilItEnds) {
  EXPECT_FALSE(otaBackoffActive(dir, "aaaa", clock));
  markOtaBackoff(dir, "aaaa", clock);
  EXPECT_TRUE(otaBackoffActive(dir, "AAAA", clock));
  // An empty digest matches whatever record is active.
  EXPECT_TRUE(otaBackoffActive(dir, "", clock));
  EXPECT_FALSE(otaBackoffActive(dir, "bbbb", clock));
  // The 30-minute hold ends on the second: at 1799 seconds it still holds, at 1800 it does not.
  clock.advance(30 * 60 * 1000 - 1000);
  EXPECT_TRUE(otaBackoffActive(dir, "aaaa", clock));
  clock.advance(1000);
  EXPECT_FALSE(otaBackoffActive(dir, "aaaa", clock));

  // Without a digest the record holds back every build.
  home.write("app/update/ota-backoff.json", R"({"until":)" + std::to_string(nowSec() + 60) + "}");
  EXPECT_TRUE(otaBackoffActive(dir, "cccc", clock));
  // Text that is not JSON, a non-object, or a digest of the wrong type reads as no record, so
  // nothing is held back.
  for (const char* junk : {"not json", "[]", R"({"sha":5,"until":99999999999})"}) {
    home.write("app/update/ota-backoff.json", junk);
    EXPECT_FALSE(otaBackoffActive(dir, "cccc", clock)) << junk;
  }
  clearOtaBackoff(dir);
  EXPECT_FALSE(home.exists("app/update/ota-backoff.json"));
  clearOtaBackoff(dir);  // nothing to delete is no error
}

// The record outlives the process, so it is timed on the wall clock; a clock set back since it was
// written cannot stretch it past its own delay.
TEST_F(OtaRecordsTest, AClockSetBackDoesNotStretchABackoff) {
  // wallStepMs moves only the wall clock after the record has held for ten minutes; a step back of
  // 60 seconds still holds, while a step back past the write time ends it.
  struct Row {
    const char* name;
    int64_t wallStepMs;
    bool active;
  } rows[] = {
      {"unchanged", 0, true},
      {"back by less than it has held", -60'000, true},
      {"back by an hour", -3'600'000, false},
      {"back by a year", -int64_t{365} * 86'400'000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clearOtaBackoff(dir);
    markOtaBackoff(dir, "aaaa", clock);
    clock.advance(10 * 60 * 1000);
    clock.stepWall(r.wallStepMs);
    EXPECT_EQ(otaBackoffActive(dir, "aaaa", clock), r.active);
  }
}

TEST_F(OtaRecordsTest, ThirdInstallAttemptAlsoBacksOff) {
  for (int i = 1; i <= 3; ++i) {
    // Marking the same digest again adds one try; only the third try also writes a back-off.
    markOtaPending(dir, "DDDD", 147, clock);
    auto rec = readOtaPending(dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Tries, i);
    EXPECT_EQ(home.exists("app/update/ota-backoff.json"), i >= 3);
  }
  EXPECT_EQ(home.read("app/update/ota-pending.json"),
            R"({"sha":"dddd","version":147,"tries":3,"ts":)" + std::to_string(nowSec()) + "}");
  EXPECT_EQ(home.mode("app/update/ota-pending.json"), 0600u);
  EXPECT_EQ(readOtaBackoff(dir)->Fails, 1);

  // A different digest starts again at one try.
  markOtaPending(dir, "eeee", 148, clock);
  EXPECT_EQ(readOtaPending(dir)->Tries, 1);
  clearOtaPending(dir);
  EXPECT_FALSE(readOtaPending(dir));
}

// Counters read back from a damaged file stop at the largest value instead of overflowing.
TEST_F(OtaRecordsTest, CountersAtTheirLargestStayThere) {
  const std::string most = std::to_string(INT64_MAX);
  // The record already holds the largest int64, as a damaged file might.
  home.write("app/update/ota-backoff.json", R"({"sha":"aaaa","until":0,"fails":)" + most + "}");
  markOtaBackoff(dir, "aaaa", clock);
  EXPECT_EQ(readOtaBackoff(dir)->Fails, INT64_MAX);
  // The delay uses the 12-hour cap even though the failure count is huge.
  EXPECT_EQ(readOtaBackoff(dir)->Until, nowSec() + 12 * 3600);

  home.write("app/update/ota-pending.json", R"({"sha":"aaaa","version":1,"tries":)" + most + R"(,"ts":0})");
  markOtaPending(dir, "aaaa", 2, clock);
  EXPECT_EQ(readOtaPending(dir)->Tries, INT64_MAX);
  // The third-try rule still writes a back-off here, and its count stays at the largest value too.
  EXPECT_EQ(readOtaBackoff(dir)->Fails, INT64_MAX);
}

TEST_F(OtaRecordsTest, UnwritableFolderLeavesNoRecordAndNoError) {
  // A plain file at "app" means app/update cannot be created, so both marks fail quietly and
  // nothing reads back.
  home.write("app", "a file where the folder should be");
  markOtaBackoff(dir, "aaaa", clock);
  markOtaPending(dir, "aaaa", 1, clock);
  EXPECT_FALSE(otaBackoffActive(dir, "aaaa", clock));
  EXPECT_FALSE(readOtaPending(dir));
}

}  // namespace
}  // namespace tolvo::selfupdate
