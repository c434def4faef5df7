/*
 * Checks resolveHost on address literals and the hosts file, on refused hosts and ports, and, in a
 * death test, that a look-up against a silent name server ends at its limit. Each call takes host,
 * port, socket type and a limit in milliseconds; results are compared as "address/port" text made
 * by addrText.
 */
#include "base/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "kit/dns_blackhole.h"

namespace tolvo::base {
namespace {

// Formats an address as "address/port", with the port taken from network byte order; any family
// other than AF_INET is read as IPv6.
std::string addrText(const ResolvedAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port;
  if (a.family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    port = ntohs(s->sin_port);
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    port = ntohs(s->sin6_port);
  }
  return std::string(buf) + "/" + std::to_string(port);
}

TEST(ResolveHost, LiteralsAndLocalNames) {
  struct Case {
    const char* host;
    int64_t port;
    int socktype;
    const char* first;
    int family;
  };
  const Case cases[] = {
      {"127.0.0.1", 443, SOCK_STREAM, "127.0.0.1/443", AF_INET},
      {"::1", 53, SOCK_DGRAM, "::1/53", AF_INET6},
      {"localhost", 8080, SOCK_DGRAM, "127.0.0.1/8080", AF_INET},  // from the hosts file
  };
  for (const auto& c : cases) {
    auto r = resolveHost(c.host, c.port, c.socktype, 1000);
    ASSERT_TRUE(r) << c.host << ": " << r.error().text();
    ASSERT_FALSE(r->empty());
    bool found = false;
    for (const auto& a : *r) {
      EXPECT_EQ(a.socktype, c.socktype) << c.host;
      // The expected address only has to be among the results, since localhost may give several;
      // every result must keep the socket type asked for.
      found |= addrText(a) == c.first && a.family == c.family;
    }
    EXPECT_TRUE(found) << c.host;
  }
  // An empty host and ports outside 0..65535 are refused.
  for (auto [host, port] : {std::pair<const char*, int64_t>{"", 1}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}})
    EXPECT_FALSE(resolveHost(host, port, SOCK_STREAM, 1000)) << host << ":" << port;
  // A host with an embedded NUL byte is refused as well.
  EXPECT_FALSE(resolveHost(std::string_view("a\0b", 3), 1, SOCK_STREAM, 1000));
}

// The child moves into a resolver world whose only name server swallows every query; a bare
// look-up there would block for ten seconds.
TEST(ResolveHostDeathTest, GivesUpAtTheLimitWhileTheServerStaysSilent) {
  if (!testkit::canEnterDnsBlackhole()) GTEST_SKIP() << "private mount and network namespaces need root";
  // The threadsafe style re-executes the test binary for the child, so the namespace change
  // happens in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each exit code names the failing step: 2 setup, 3 a wrong outcome, 4 a duration outside
  // 290..2000 ms around the 300 ms limit, 5 no query reaching the server.
  EXPECT_EXIT(
      {
        int fd = testkit::enterDnsBlackhole();
        if (fd < 0) _exit(2);
        auto start = std::chrono::steady_clock::now();
        auto r = resolveHost("slow.example", 443, SOCK_STREAM, 300);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::fprintf(stderr, "took %lld ms: %s\n", static_cast<long long>(ms),
                     r ? "answered" : r.error().text().c_str());
        if (r || !r.error().is(ErrorKind::Timeout)) _exit(3);
        if (ms < 290 || ms > 2000) _exit(4);
        if (!testkit::blackholeGotQuery(fd, 0)) _exit(5);  // the name server was asked
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvo::base
