/*
 * Checks that ShutdownSequence runs its steps only once, however many threads call run at the same
 * time. Callers that arrive while the steps are running wait until they end, and later callers
 * return false at once, even after the steps threw. It also checks that InstanceLock::acquire on a
 * folder fails as Busy while another holder keeps the lock. Any other failure keeps the system's
 * reason and the lock file's name in its text.
 */
#include "app/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo::app {
namespace {

TEST(ShutdownSequence, RunsOnceAndEveryRoadWaitsForItsEnd) {
  ShutdownSequence seq;
  std::atomic<int> runs{0}, returned{0}, ranHere{0};
  std::atomic<bool> release{false}, stepsEnded{false};
  std::atomic<int> returnedBeforeEnd{0};
  // Each road counts as returnedBeforeEnd if it gets past run while the steps have not finished,
  // so a nonzero count means some caller was not held back.
  auto road = [&] {
    if (seq.run([&] {
          ++runs;
          // The steps block here until release is set, so the other two roads are inside run while
          // this runs.
          testkit::waitFor([&] { return release.load(); }, std::chrono::seconds(30));
          stepsEnded = true;
        }))
      ++ranHere;
    if (!stepsEnded.load()) ++returnedBeforeEnd;
    ++returned;
  };
  std::vector<std::thread> roads;
  for (int i = 0; i < 3; ++i) roads.emplace_back(road);
  // Waits until the steps have started on exactly one road before checking that none has returned.
  ASSERT_TRUE(testkit::waitFor([&] { return runs.load() == 1; }));
  // The steps are still running: no road may leave yet.
  EXPECT_EQ(returned.load(), 0);
  release = true;
  for (auto& t : roads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranHere.load(), 1);
  EXPECT_EQ(returnedBeforeEnd.load(), 0);
  // A late road returns at once without running anything.
  EXPECT_FALSE(seq.run([&] { ++runs; }));
  EXPECT_EQ(runs.load(), 1);
}

TEST(ShutdownSequence, StepsThatThrowStillReleaseTheWaiters) {
  ShutdownSequence seq;
  // The exception reaches the caller, yet the sequence still counts as done: the next run returns
  // false instead of running again or blocking.
  EXPECT_THROW(seq.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(seq.run([] {}));
}

TEST(InstanceLock, HeldByAnotherIsBusyAnyOtherFailureKeepsItsReason) {
  testkit::TempHome home;
  const std::string dir = home.file("app");
  std::filesystem::create_directory(dir);
  base::ManualClock clock;
  {
    auto first = InstanceLock::acquire(dir, 1, 0, clock);
    ASSERT_TRUE(first.ok());
    // A second acquire on the same folder while first is alive is refused with the Busy kind and
    // its own text.
    auto second = InstanceLock::acquire(dir, 2, 0, clock);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(base::ErrorKind::Busy));
    EXPECT_EQ(second.error().text(), "TOLVO-VPN уже запущен");
  }
  // first was destroyed at the end of the block above, so the lock is free again.
  EXPECT_TRUE(InstanceLock::acquire(dir, 1, 0, clock).ok());  // released with its holder

  struct Case {
    const char* name;
    std::string dir;
    const char* reason;
  };
  const std::string blocked = home.file("blocked");
  // Making instance.lock a directory makes opening it fail with a system error rather than Busy.
  std::filesystem::create_directories(blocked + "/instance.lock");
  const Case cases[] = {
      {"folder missing", home.file("missing"), "No such file or directory"},
      {"lock is a folder", blocked, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = InstanceLock::acquire(c.dir, 3, 0, clock);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.error().is(base::ErrorKind::Busy)) << c.name;
    // The reason comes from the system error, so the test matches only a part of the text.
    EXPECT_NE(r.error().text().find(c.reason), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_NE(r.error().text().find("instance.lock"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::app
