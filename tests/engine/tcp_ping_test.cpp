#include "engine/tcp_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kit/engine_harness.h"
#include "kit/test_server.h"

namespace tolvo::engine {
namespace {

// A listener on [::1] only, for a host that has IPv6 addresses alone. -1 without IPv6.
int listenIpv6Loopback(int& port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin6_port);
  return fd;
}

TEST(TcpPing, OutcomesByWhatListens) {
  testkit::AcceptingListener up;
  testkit::HangingListener hang;
  const int refused = testkit::unusedLoopbackPort();
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool answers;
  } cases[] = {
      {"listening", "127.0.0.1", up.port(), true},
      {"by name", "localhost", up.port(), true},
      {"mapped IPv4", "::ffff:127.0.0.1", up.port(), true},
      {"refused", "127.0.0.1", refused, false},
      {"never accepted", "127.0.0.1", hang.port(), false},
      {"no such name", "no-such-host.invalid", up.port(), false},
      {"empty host", "", up.port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t ms = tcpPing(c.host, c.port, 400, 200);
    if (c.answers) {
      EXPECT_GE(ms, 0);
      EXPECT_LT(ms, 400);
    } else {
      EXPECT_EQ(ms, -1);
    }
  }
  EXPECT_GE(up.accepted(), 3);
}

TEST(TcpPing, AHostWithOnlyIpv6AddressesIsDialledInTheSecondPass) {
  int port = 0;
  const int fd = listenIpv6Loopback(port);
  if (fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_GE(tcpPing("::1", port, 1600), 0);
  ::close(fd);
}

// A dial that never opens spends the budget; what is left is below the floor, so no last dial.
TEST(TcpPing, AHangingServerEndsWithTheBudget) {
  testkit::HangingListener hang;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcpPing("127.0.0.1", hang.port(), 300, 200), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));   // poll rounds its limit down to whole ms
  EXPECT_LT(took, std::chrono::milliseconds(2000));  // SYN retries alone would take minutes
}

}  // namespace
}  // namespace tolvo::engine
