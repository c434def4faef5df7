// Tests on the fixed proxy ports 10808 and 10809: each runs in a network namespace of its own.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/dial.h"
#include "host/preflight.h"
#include "host_fixture.h"

// Every bind() of this program passes here, so a test can see which ports a probe binds.
namespace {
thread_local bool gWatchBinds = false;
std::atomic<int> gWatchedFixedBinds{0};
}  // namespace

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  using BindFn = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<BindFn>(::dlsym(RTLD_NEXT, "bind"));
  if (gWatchBinds && addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    int port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (port == tolvo::base::kSocksPort || port == tolvo::base::kHttpProxyPort) ++gWatchedFixedBinds;
  }
  return real(fd, addr, len);
}

namespace tolvo::host {
namespace {

using testing::cmd;
using testing::FakeHost;
using testing::readLines;
using testing::recorder;
using testing::StepClock;

// A listener in this process; listen=false leaves it bound only, as a core that is still starting.
// It never accepts, so its backlog has room for every probe of a test.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Listener(int port, bool listen = true) {
    sockaddr_in a = base::loopbackAddress(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd, 128) == 0);
  }
  ~Listener() { ::close(fd); }
  bool ok = false;
};

// A real process under the first argument given that holds a listener on port.
struct Holder {
  pid_t pid = -1;
  Holder(int port, const std::string& argv0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = base::loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("holder cannot listen on " + std::to_string(port));
    // ss names the holder by what it runs: until the exec, the child is still this test.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", argv0.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char c;
    while (::read(execed[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(execed[0]);
    ::close(fd);
  }
  ~Holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ConfirmProxyPorts, BothListeningOneOrNone) {
  {
    Listener socks(base::kSocksPort), http(base::kHttpProxyPort);
    ASSERT_TRUE(socks.ok && http.ok);
    StepClock clock;
    EXPECT_TRUE(confirmProxyPorts(2000, &clock).ok());
    EXPECT_TRUE(clock.slept.empty());
  }
  {
    Listener socks(base::kSocksPort);
    ASSERT_TRUE(socks.ok);
    StepClock clock;
    auto st = confirmProxyPorts(2000, &clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "xray не слушает HTTP :10809 — порт свободен после старта");
    EXPECT_EQ(clock.slept.size(), 20u);
  }
  {
    Listener http(base::kHttpProxyPort);
    Listener bound(base::kSocksPort, /*listen=*/false);  // bound but not listening is not ready
    ASSERT_TRUE(http.ok && bound.ok);
    StepClock clock;
    auto st = confirmProxyPorts(2000, &clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "xray не слушает SOCKS :10808 — порт свободен после старта");
  }
}

TEST(ConfirmProxyPorts, WaitsForTheCoreToListen) {
  std::optional<Listener> socks, http;
  StepClock clock;
  clock.onSleep = [&](int64_t elapsed) {
    if (elapsed == 300) socks.emplace(base::kSocksPort);
    if (elapsed == 500) http.emplace(base::kHttpProxyPort);
  };
  EXPECT_TRUE(confirmProxyPorts(2000, &clock).ok());
  EXPECT_EQ(clock.slept.size(), 5u);
}

TEST(ConfirmProxyPorts, ProbingNeverTakesThePortsFromTheCore) {
  // A probe that bound the ports itself would now and then make a starting core's bind fail, so
  // the probing may only connect: it is watched while one port is up and the other still opening.
  Listener socks(base::kSocksPort);
  Listener http(base::kHttpProxyPort, /*listen=*/false);
  ASSERT_TRUE(socks.ok && http.ok);
  gWatchedFixedBinds = 0;
  std::thread confirm([] {
    gWatchBinds = true;
    (void)confirmProxyPorts(300);
  });
  confirm.join();
  EXPECT_EQ(gWatchedFixedBinds.load(), 0);
  // The watch itself sees binds: a bind on the calling thread while watched is counted.
  gWatchBinds = true;
  { Listener again(base::kHttpProxyPort + 100, /*listen=*/false); }
  Listener probe(base::kSocksPort, /*listen=*/false);
  gWatchBinds = false;
  EXPECT_EQ(gWatchedFixedBinds.load(), 1);
}

TEST(EnsureLocalPortsFree, NamesRealHoldersThroughSs) {
  struct Case {
    std::string argv0;
    std::string hint;
  };
  const Case cases[] = {
      {"/usr/local/bin/xray", "другой xray"},
      {"/home/u/.config/tolvo-vpn/xray/xray", "TOLVO"},
      {"/usr/bin/sing-box", "sing-box"},
      {"/usr/bin/webserver", "sleep"},  // no label: the process name that ss prints
  };
  for (const auto& c : cases) {
    Holder socks(base::kSocksPort, c.argv0);
    Holder http(base::kHttpProxyPort, "/usr/bin/happ");
    auto st = ensureLocalPortsFree({base::kSocksPort, base::kHttpProxyPort});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "порт 10808 занят (" + c.hint + "). Нажмите «Вкл» ещё раз или закройте другой VPN");
  }
  Holder http(base::kHttpProxyPort, "/usr/bin/happ");
  auto st = ensureLocalPortsFree({base::kSocksPort, base::kHttpProxyPort});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "порт 10809 занят (Happ). Нажмите «Вкл» ещё раз или закройте другой VPN");
}

// Fake /proc and /sys trees (so the real machine's processes are never touched), fake root
// programs, and a sender that lets a fake client die on SIGKILL.
struct PreflightHost {
  FakeHost host;
  testkit::FakeBin bin{testing::kFakeBinDir};
  std::string log = host.home.file("calls.log");
  std::vector<std::pair<int, int>> sent;
  int proxyOff = 0;
  StepClock clock;

  PreflightHost() {
    testing::onlyOnPath(bin, host.home.file("tools"), {"ss"});
    bin.script("pkexec", recorder("pkexec", log, "exit 0"));
    bin.script("sudo", recorder("sudo", log, "exit 1"));
  }
  TakeoverOptions opts() {
    return {.roots = host.roots,
            .sendSignal =
                [this](const foreignVPNHit& hit, int sig) {
                  sent.push_back({hit.pid, sig});
                  if (sig == SIGKILL) host.vanish(hit.pid);
                  return true;
                },
            .systemProxyOff = [this] { ++proxyOff; },
            .askPassPrograms = {},
            .clock = &clock};
  }
};

TEST(PreflightNetForConnect, NothingForeignAndFreePorts) {
  PreflightHost p;
  EXPECT_TRUE(preflightNetForConnect("proxy", p.opts()).ok());
  EXPECT_EQ(p.proxyOff, 0);
}

TEST(PreflightNetForConnect, OurOwnClientGoesWithoutAPassword) {
  PreflightHost p;
  p.host.process(80, cmd({"/usr/bin/sing-box", "run"}), static_cast<int>(::getuid()));
  EXPECT_TRUE(preflightNetForConnect("tun", p.opts()).ok());
  EXPECT_EQ(p.sent, (std::vector<std::pair<int, int>>{{80, SIGTERM}, {80, SIGKILL}}));
  EXPECT_EQ(p.proxyOff, 1);
  EXPECT_TRUE(readLines(p.log).empty());
}

TEST(PreflightNetForConnect, ABusyPortAfterTheTakeoverIsTheLastWord) {
  PreflightHost p;
  p.host.process(81, cmd({"/usr/bin/nekobox"}), static_cast<int>(::getuid()));
  Holder socks(base::kSocksPort, "/usr/bin/webserver");
  auto st = preflightNetForConnect("tun", p.opts());
  ASSERT_FALSE(st.ok());
  // The busy port sent the takeover to root; the port check that follows names the holder.
  EXPECT_EQ(readLines(p.log).size(), 1u);
  EXPECT_EQ(st.error().text(), "порт 10808 занят (sleep). Нажмите «Вкл» ещё раз или закройте другой VPN");
}

TEST(PreflightNetForConnect, AForeignTunnelWithoutRootEndsInTheTakeoverError) {
  PreflightHost p;
  p.bin.script("pkexec", recorder("pkexec", p.log, "exit 126"));
  p.host.iface("tun0", "65534\n");
  auto st = preflightNetForConnect("tun", p.opts());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("tun0 всё ещё держит сеть.\n\n", 0), 0u);
  EXPECT_NE(st.error().text().find("\n\nнужен пароль root (pkexec/sudo)"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::host
