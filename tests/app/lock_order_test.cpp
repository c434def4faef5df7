// App's locks in every order a task may take them, and the orders that must abort.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "app/app.h"

namespace tolvo::app {
namespace {

using Pick = base::RankedMutex App::*;

// Takes the locks in the order given, holding all of them, then releases them.
void takeInOrder(App& a, const std::vector<Pick>& order) {
  std::vector<std::unique_lock<base::RankedMutex>> held;
  for (Pick p : order) held.emplace_back(a.*p);
}

struct Case {
  const char* name;
  std::vector<Pick> order;
};

const Case kAllowed[] = {
    {"connectMu then mu", {&App::connectMu, &App::mu}},
    {"connectMu, mu, failoverTriedMu", {&App::connectMu, &App::mu, &App::failoverTriedMu}},
    {"mu then phantomLayerMu", {&App::mu, &App::phantomLayerMu}},
    {"phantomLayerMu alone", {&App::phantomLayerMu}},
    {"xrayCrashMu alone", {&App::xrayCrashMu}},
    {"softRecoverMu alone", {&App::softRecoverMu}},
};

const Case kRefused[] = {
    {"mu then connectMu", {&App::mu, &App::connectMu}},
    {"failoverTriedMu then mu", {&App::failoverTriedMu, &App::mu}},
    {"two leaf locks", {&App::mu, &App::failoverTriedMu, &App::phantomLayerMu}},
    {"xrayCrashMu under mu", {&App::mu, &App::xrayCrashMu}},
    {"mu under softRecoverMu", {&App::softRecoverMu, &App::mu}},
    {"the two lone locks together", {&App::xrayCrashMu, &App::softRecoverMu}},
};

TEST(LockOrder, TheRuleAllowsItsOwnOrders) {
  App a;
  for (const auto& c : kAllowed) {
    takeInOrder(a, c.order);
    // Released in full: the same locks again, and a lone lock after them, are still fine.
    takeInOrder(a, c.order);
    takeInOrder(a, {&App::xrayCrashMu});
  }
  SUCCEED();
}

TEST(LockOrderDeathTest, AWrongOrderAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is checked in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kRefused) {
    EXPECT_DEATH(
        {
          App a;
          takeInOrder(a, c.order);
        },
        "lock order: ")
        << c.name;
  }
}

TEST(LockOrderDeathTest, ReleasingOutOfOrderKeepsTheCheckTrue) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is checked in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // connectMu released before mu: mu is still held, so taking connectMu again is still wrong.
  EXPECT_DEATH(
      {
        App a;
        std::unique_lock c(a.connectMu);
        std::unique_lock m(a.mu);
        c.unlock();
        std::lock_guard again(a.connectMu);
      },
      "lock order: connectMu taken while mu is held");
}

}  // namespace
}  // namespace tolvo::app
