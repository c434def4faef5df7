/*
 * Exercises the sticky-link bookkeeping on a manual clock: the worked values of nodeScore, the
 * hold windows a noteSwitch opens, and how a blank switch differs from a real one.
 */
#include "engine/sticky.h"

#include <gtest/gtest.h>

#include "link_fixtures.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;

const std::string kA = vless("u1", "a.example", 443, "", "A");
const std::string kB = vless("u2", "b.example", 443, "", "B");

TEST(NodeScore, WorkedValues) {
  base::ManualClock clock;
  Sticky s(clock);
  struct Row {
    std::string raw;
    int64_t ms;
    bool dead, udp;
    double want;
  };
  // As the rows read, a score is a protocol term (VLESS 0.10, hy2 0.15, AWG 0.05) plus a speed
  // term 1000/(ms+50) kept between 0.05 and 8, with an unmeasured ms counted as 800. Then 2 is
  // added, and 0.15 is taken off without UDP or 0.05 with it; a dead link scores -1000. For 75 ms,
  // 1000/125 is exactly the cap of 8.
  const Row rows[] = {
      {kA, 100, false, false, 0.10 + 1000.0 / 150 + 2 - 0.15},  // about 8.617
      {kA, 0, false, false, 0.10 + 1000.0 / 850 + 2 - 0.15},    // unmeasured, about 3.126
      {kA, -1, false, false, 0.10 + 1000.0 / 850 + 2 - 0.15},
      {kA, 75, false, false, 0.10 + 8 + 2 - 0.15},  // the cap
      {kA, 5, false, false, 0.10 + 8 + 2 - 0.15},
      {kA, 100000, false, false, 0.10 + 0.05 + 2 - 0.15},  // the floor
      {kA, 100, true, false, -1000},
      {hy2("h.example", 443), 100, false, true, 0.15 + 1000.0 / 150 + 2 - 0.05},
      {awg("w.example:51820"), 100, false, true, 0.05 + 1000.0 / 150 + 2 - 0.05},
  };
  for (const auto& r : rows)
    EXPECT_NEAR(nodeScore(s, r.raw, r.ms, r.dead, r.udp), r.want, 1e-9) << r.raw << " " << r.ms;
  EXPECT_NEAR(nodeScore(s, kA, 100, false, false), 8.617, 1e-3);
  EXPECT_NEAR(nodeScore(s, kA, 0, false, false), 3.126, 1e-3);
}

TEST(Sticky, HoldAndReleaseOnTheClock) {
  base::ManualClock clock;
  Sticky s(clock);
  // Nothing is sticky at start: every switch is allowed and no link has a bonus.
  EXPECT_TRUE(maySwitchAway(s, kA));
  EXPECT_TRUE(maySwitchAway(s, kB));
  const double plain = nodeScore(s, kA, 100, false, false);

  // The link arrives padded with spaces and a newline, yet the checks below match plain kA.
  noteSwitch(s, "  " + kA + "\n");
  struct Step {
    int64_t at;  // ms after the switch
    bool leaveA, leaveB;
    bool bonusA;
  };
  // After the switch to kA, leaving any other link is held for 20 s and leaving kA itself for 45
  // s. kA keeps a 0.25 score bonus for those same 45 s.
  const Step steps[] = {
      {0, false, false, true},     {19'999, false, false, true}, {20'000, false, true, true},
      {44'999, false, true, true}, {45'000, true, true, false},  {100'000, true, true, false},
  };
  int64_t now = 0;
  for (const auto& st : steps) {
    clock.advance(st.at - now);
    now = st.at;
    EXPECT_EQ(maySwitchAway(s, kA), st.leaveA) << st.at;
    EXPECT_EQ(maySwitchAway(s, kB), st.leaveB) << st.at;
    EXPECT_NEAR(nodeScore(s, kA, 100, false, false), plain + (st.bonusA ? 0.25 : 0), 1e-9) << st.at;
    EXPECT_NEAR(nodeScore(s, kB, 100, false, false), plain, 1e-9) << st.at;
  }
}

TEST(Sticky, BlankLinkStartsTheHoldOffOnly) {
  base::ManualClock clock;
  Sticky s(clock);
  noteSwitch(s, kA);
  clock.advance(50'000);
  noteSwitch(s, "   ");
  // The blank switch did not replace the sticky link, but it holds every switch for 20 s.
  EXPECT_FALSE(maySwitchAway(s, kB));
  EXPECT_FALSE(maySwitchAway(s, "   "));
  clock.advance(20'000);
  EXPECT_TRUE(maySwitchAway(s, kB));
  EXPECT_TRUE(maySwitchAway(s, "   "));
  // An empty link passed to rememberSticky leaves the stored one in place, which is checked under
  // the Sticky's own mutex.
  rememberSticky(s, "");
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.raw, kA);
}

}  // namespace
}  // namespace tolvo::engine
