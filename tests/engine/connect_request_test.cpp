#include "engine/connect_request.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/connect.h"
#include "engine_fixture.h"

namespace tolvo::engine {
namespace {

class ConnectRequestTest : public EngineTest {};

// An action's own work before the connect: the health loop holds off meanwhile, and a disconnect
// that comes during it is the outcome, with no core started.
TEST_F(ConnectRequestTest, ADisconnectDuringThePreparationWins) {
  int pendingSeen = -1;
  bool wishSeen = false;
  const auto st = requestConnect(a, {.want = true, .stick = true, .prepare = [&] {
                                       pendingSeen = a.connectsPending.load();
                                       wishSeen = a.wantConnected.load();
                                       std::lock_guard lock(a.mu);
                                       cutConnectLocked(a);
                                       return true;
                                     }});
  EXPECT_EQ(pendingSeen, 1);
  EXPECT_TRUE(wishSeen);
  ASSERT_FALSE(st);
  EXPECT_TRUE(cutShort(st.error()));
  EXPECT_TRUE(endedByDisconnect(a, st));
  EXPECT_EQ(a.connectsPending.load(), 0);
  EXPECT_FALSE(a.alive.load());
  EXPECT_TRUE(core.runs().empty());
}

// A request whose preparation finds nothing to connect leaves no mark for an unrelated later
// connect, and only the user's own start clears what the recovery counted.
TEST_F(ConnectRequestTest, ARequestThatConnectsNothingLeavesNoMarks) {
  struct Case {
    const char* name;
    ConnectIntent intent;
    bool wish;
    int attemptsAfter;
  };
  const Case cases[] = {
      {"the user's start", {.want = true, .freshStart = true, .stick = true, .forceRestart = true}, true, 0},
      {"a resumed tunnel", {.want = true, .stick = true}, true, 3},
      {"a loop's reconnect", {.stick = true, .forceRestart = true}, false, 3},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    a.wantConnected = false;
    a.stickActiveRaw = false;
    a.forceRestartTunnel = false;
    a.failoverAttempts = 3;
    c.intent.prepare = [] { return false; };
    EXPECT_TRUE(requestConnect(a, c.intent).ok());
    EXPECT_EQ(a.wantConnected.load(), c.wish);
    EXPECT_FALSE(a.stickActiveRaw.load());
    EXPECT_FALSE(a.forceRestartTunnel.load());
    EXPECT_EQ(a.failoverAttempts.load(), c.attemptsAfter);
    EXPECT_EQ(a.connectsPending.load(), 0);
    EXPECT_TRUE(core.runs().empty());
  }
}

}  // namespace
}  // namespace tolvo::engine
