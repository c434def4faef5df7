#include "base/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "kit/test_server.h"
#include "kit/wait.h"

namespace tolvo::base {
namespace {

// A listener that never accepts, its queue filled by connections that stay open: the kernel drops
// every further SYN, as a censor's black hole does, so a dial to it can only end by its time-out.
class FullBacklog {
 public:
  FullBacklog() : listener_(testkit::listenLoopback(port_, 0)) {
    for (int i = 0; i < 16 && dialHeld(); ++i) {
    }
  }
  int port() const { return port_; }

 private:
  // Connects a socket that stays open; false once the queue takes no more.
  bool dialHeld() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopbackAddress(port_);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return false;
    // The handshake on loopback ends within the connect; one that has not ended was dropped.
    pollfd p{fd.get(), POLLOUT, 0};
    const bool open = ::poll(&p, 1, 1000) == 1;
    held_.push_back(std::move(fd));
    return open;
  }

  int port_ = 0;
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
};

TEST(DialWithin, OpensRefusesAndTimesOut) {
  int port = 0;
  const UniqueFd listening(testkit::listenLoopback(port));
  EXPECT_TRUE(dialLoopbackWithin(port, 2000));
  EXPECT_FALSE(dialLoopbackWithin(testkit::unusedLoopbackPort(), 2000));
  EXPECT_FALSE(dialLoopbackWithin(port, 0));

  const FullBacklog full;
  const Stopwatch took;
  EXPECT_FALSE(dialLoopbackWithin(full.port(), 300));
  // The deadline counts whole milliseconds, so the wait may end a little short of them.
  EXPECT_GE(took.elapsedMs(), 290);
  // Far below the system's own connect time-out of minutes.
  EXPECT_LT(took.elapsedMs(), 30'000);
}

std::atomic<int> interrupts{0};
void countInterrupt(int) {
  interrupts.fetch_add(1);
}

// Signals that land on the waiting thread neither end the wait early nor spoil a dial that opens.
TEST(DialWithin, SignalsDoNotCutTheWaitShort) {
  struct sigaction act {
  }, old{};
  act.sa_handler = countInterrupt;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &act, &old), 0);

  const FullBacklog full;
  int port = 0;
  const UniqueFd listening(testkit::listenLoopback(port));
  const pthread_t dialer = ::pthread_self();
  std::atomic<bool> done{false};
  interrupts = 0;
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(dialer, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(testkit::waitFor([] { return interrupts.load() > 0; }));
  const int before = interrupts.load();
  const Stopwatch took;
  const bool blackHoled = dialLoopbackWithin(full.port(), 500);
  const int64_t tookMs = took.elapsedMs();
  const int during = interrupts.load() - before;
  const bool opened = dialLoopbackWithin(port, 2000);
  done = true;
  signaller.join();
  ::sigaction(SIGUSR2, &old, nullptr);

  EXPECT_FALSE(blackHoled);
  EXPECT_GE(tookMs, 490);
  EXPECT_GT(during, 0);
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace tolvo::base
