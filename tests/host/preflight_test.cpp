#include "host/preflight.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "host_fixture.h"
#include "kit/wait.h"

namespace tolvo::host {
namespace {

using testing::cmd;
using testing::FakeHost;
using testing::StepClock;

// A socket on 127.0.0.1; port 0 takes a free one.
struct Sock {
  // Opened when the struct is built; if socket fails, fd is -1, and the destructor skips the
  // close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  // Binds to the loopback address only; port 0 lets the kernel choose, and port() reads the choice
  // back.
  bool bindTo(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The getsockname result is not checked; on failure the zeroed address makes this return 0.
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Setting fd to -1 stops the destructor from closing the same number again after it may have
  // been reused.
  void close() {
    ::close(fd);
    fd = -1;
  }
};

// The socket listens rather than only binding, so tryBindLocal sees the port as busy and ss or
// /proc/net/tcp show it in LISTEN state; the backlog is 4.
int listeningPort(Sock& s) {
  EXPECT_TRUE(s.bindTo(0));
  EXPECT_EQ(::listen(s.fd, 4), 0);
  return s.port();
}

TEST(SsLinePID, ReadsTheDigitsAfterPid) {
  struct Case {
    const char* line;
    int pid;
  };
  // With two users the first pid wins (7, not 8). A line with no pid= or with empty digits gives
  // 0. Digits that run to the end of the line still count (12). The pid=55 line followed by text
  // and no comma gives 0.
  const Case cases[] = {
      {"LISTEN 0 4096 127.0.0.1:10808 0.0.0.0:* users:((\"xray\",pid=4242,fd=3))", 4242},
      {"LISTEN 0 4096 127.0.0.1:10808 0.0.0.0:* users:((\"a\",pid=7,fd=3),(\"b\",pid=8,fd=4))", 7},
      {"LISTEN 0 4096 127.0.0.1:10808 0.0.0.0:*", 0},
      {"users:((\"x\",pid=,fd=3))", 0},
      {"users:((\"x\",pid=12", 12},
      {"pid=55 without the comma", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ssLinePID(c.line), c.pid) << c.line;
}

TEST(TryBindLocal, FreeBusyAndTimeWait) {
  // A port that was listening and is then closed is expected to bind again at once.
  Sock probe;
  const int free = listeningPort(probe);
  probe.close();
  EXPECT_TRUE(tryBindLocal(free).ok());

  Sock holder;
  const int busy = listeningPort(holder);
  auto st = tryBindLocal(busy);
  ASSERT_FALSE(st.ok());
  // The error text carries the loopback address, the port and the system message for EADDRINUSE.
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + std::to_string(busy) + ": Address already in use");

  // A connection closed from the listening side first leaves its port in TIME_WAIT, as a
  // stopped core does. The core's runtime sets SO_REUSEADDR on its listeners, as this one.
  Sock server;
  int one = 1;
  ASSERT_EQ(::setsockopt(server.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  const int port = listeningPort(server);
  Sock client;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server side closes first: it accepts and closes the connection, then the listener. The
  // client's read returning 0 shows that the FIN arrived, so the TIME_WAIT stays on the server's
  // port and not on the client's.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::close(conn);
  server.close();
  char b;
  ASSERT_EQ(::read(client.fd, &b, 1), 0);
  client.close();
  // Polls ss until the kernel lists this port as time-wait, so the bind checks below run against
  // that state.
  ASSERT_TRUE(testkit::waitFor([&] {
    auto ss =
        base::runProgram({"ss", "-tan", "state", "time-wait", "sport", "=", ":" + std::to_string(port)});
    return ss.ok() && ss->out.find(":" + std::to_string(port)) != std::string::npos;
  }));
  // A bind without SO_REUSEADDR failing proves the TIME_WAIT is still there. tryBindLocal is still
  // expected to succeed on the same port.
  Sock plain;
  EXPECT_FALSE(plain.bindTo(port)) << "the port should read busy without SO_REUSEADDR";
  auto reuse = tryBindLocal(port);
  EXPECT_TRUE(reuse.ok()) << reuse.error().text();
}

// ss answers with the lines the test gives; its pid field may point into the fake /proc.
struct FakeSs {
  FakeHost host;
  testkit::FakeBin bin{testing::kFakeBinDir};
  // Writes the output to a file and scripts ss to print it and exit with rc. Any arguments other
  // than -lntp make it exit 9 with a message, so a call with different flags shows up as a failed
  // case.
  void lines(const std::string& out, int rc = 0) const {
    host.home.write("ss.out", out);
    bin.script("ss", "[ \"$*\" = \"-lntp\" ] || { echo \"unexpected ss $*\" >&2; exit 9; }\ncat '" +
                         host.home.file("ss.out") + "'\nexit " + std::to_string(rc));
  }
};

TEST(PortHolderHint, NamesTheHolderFromItsProcessOrTheSsLine) {
  FakeSs f;
  // Pid 4242 runs the core from the app's config folder; pid 4343 runs an unrelated binary. The
  // cases below refer to these pids by number.
  f.host.process(4242, cmd({"/home/u/.config/tolvo-vpn/xray/xray", "run"}), 0);
  f.host.process(4343, cmd({"/usr/bin/nginx"}), 0);
  struct Case {
    std::string line;
    std::string hint;
  };
  // The 4242 line reads as the app's own core, TOLVO. A pid with no process entry falls back to
  // the ss name (Happ). For 4343 the ss name is used, except that Xray becomes the "другой xray"
  // hint. An empty name gives an empty hint, and a line for port 4000 does not match port 3000.
  const Case cases[] = {
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"xray\",pid=4242,fd=3))", "TOLVO"},
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"Happ\",pid=99999999,fd=3))", "Happ"},
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"sing-box\",pid=4343,fd=3))", "sing-box"},
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"Xray\",pid=4343,fd=3))", "другой xray"},
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"nginx\",pid=4343,fd=3))", "nginx"},
      {"LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"\",pid=4343,fd=3))", ""},
      {"LISTEN 0 4096 127.0.0.1:4000 0.0.0.0:* users:((\"nginx\",pid=4343,fd=3))", ""},
  };
  for (const auto& c : cases) {
    // The header that ss -lntp prints comes first, so portHolderHint must get past it to reach the
    // matching line.
    f.lines("State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n" + c.line + "\n");
    EXPECT_EQ(portHolderHint(3000, f.host.roots), c.hint) << c.line;
  }
  // The line matches port 3000, but ss exits 1, so both the hint and the pid come back empty or 0.
  f.lines("LISTEN 0 4096 127.0.0.1:3000 0.0.0.0:* users:((\"nginx\",pid=4343,fd=3))\n", 1);
  EXPECT_EQ(portHolderHint(3000, f.host.roots), "");
  EXPECT_EQ(portHolderPID(3000), 0);
}

// The local proxy's listener belongs to the core when the core's own descriptors hold it, or, where
// they cannot be read (a core granted capabilities), when it is a socket of the core's user and
// that user is ours.
TEST(IsListenerOf, TheCoresOwnSocketOrElseItsOwnUsers) {
  const std::string me = std::to_string(::geteuid());
  // Any uid other than ours works as the stranger; adding 1000 only makes it differ from the euid.
  const std::string other = std::to_string(::geteuid() + 1000);
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](const std::string& local, const std::string& st, const std::string& uid,
                const std::string& inode) {
    return "   0: " + local + " 00000000:0000 " + st + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string own = row("0100007F:2A39", "0A", me, "5001");
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    bool fdsReadable;
    std::vector<std::string> fds;  // socket inodes the core holds
    char state;
    int coreUid;
    bool want;
  };
  const int uid = static_cast<int>(::geteuid());
  const Case cases[] = {
      {"its own socket", own, "", true, {"5001"}, 'S', uid, true},
      {"a socket the core does not hold", own, "", true, {"7777"}, 'S', uid, false},
      {"descriptors closed, our user", own, "", false, {}, 'S', uid, true},
      {"descriptors closed, another user's listener",
       row("0100007F:2A39", "0A", other, "5001"),
       "",
       false,
       {},
       'S',
       uid,
       false},
      {"descriptors closed, the core not ours", own, "", false, {}, 'S', uid + 1000, false},
      {"a stranger beside it on every address",
       own,
       row("00000000000000000000000000000000:2A39", "0A", other, "6002"),
       false,
       {},
       'S',
       uid,
       false},
      {"nothing listening there",
       row("0100007F:2A38", "0A", me, "5001") + row("0100007F:2A39", "01", me, "5003"),
       "",
       true,
       {"5001", "5003"},
       'S',
       uid,
       false},
      {"a listener on another loopback address is out of reach",
       row("0200007F:2A39", "0A", other, "6003") + own,
       "",
       true,
       {"5001"},
       'S',
       uid,
       true},
      {"the core has ended", own, "", true, {"5001"}, 'Z', uid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.process(4242, cmd({"xray", "run"}), c.coreUid);
    // The third field of the stat line carries the process state that the last case sets to Z.
    host.home.write("proc/4242/stat", std::string("4242 (xray) ") + c.state + " 1 4242");
    host.home.write("proc/net/tcp", header + c.tcp);
    host.home.write("proc/net/tcp6", header + c.tcp6);
    // When the descriptors count as unreadable, no fd folder is created at all.
    if (c.fdsReadable) {
      std::filesystem::create_directories(host.home.file("proc/4242/fd"));
      int n = 3;
      for (const auto& inode : c.fds)
        std::filesystem::create_symlink("socket:[" + inode + "]",
                                        host.home.file("proc/4242/fd/" + std::to_string(n++)));
    }
    EXPECT_EQ(isListenerOf(10809, 4242, host.roots), c.want);
  }
  // Pid 0 never owns a listener; this call uses the default roots.
  EXPECT_FALSE(isListenerOf(10809, 0));
}

// On the real system: a listener of this process is its own; of another process, not.
TEST(IsListenerOf, OnTheRealSystem) {
  Sock s;
  const int port = listeningPort(s);
  EXPECT_TRUE(isListenerOf(port, static_cast<int>(::getpid())));
  EXPECT_FALSE(isListenerOf(port, 1));
  s.close();
  // Once the socket is closed, nothing listens on the port, so even this process is not its owner.
  EXPECT_FALSE(isListenerOf(port, static_cast<int>(::getpid())));
}

TEST(EnsureLocalPortsFree, StopsAtTheFirstBusyPortAndNamesItsHolder) {
  FakeSs f;
  Sock a, b;
  const int first = listeningPort(a);
  const int second = listeningPort(b);
  Sock probe;
  const int free = listeningPort(probe);
  probe.close();
  const std::string p = std::to_string(first);
  // Pid 1 has no process entry in the FakeHost, so the holder name comes from the ss line.
  f.lines("LISTEN 0 4096 127.0.0.1:" + p + " 0.0.0.0:* users:((\"nginx\",pid=1,fd=3))\n" +
          "LISTEN 0 4096 127.0.0.1:" + std::to_string(second) +
          " 0.0.0.0:* users:((\"other\",pid=1,fd=3))\n");
  EXPECT_TRUE(ensureLocalPortsFree({free}, f.host.roots).ok());
  // The free port passes, first is busy and the check stops there. The error names only first and
  // its holder from ss, nginx, and second is never reported.
  auto st = ensureLocalPortsFree({free, first, second}, f.host.roots);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "порт " + p + " занят (nginx). Нажмите «Вкл» ещё раз или закройте другой VPN");

  // With ss failing, the same error is built without the holder in parentheses.
  f.lines("", 1);
  st = ensureLocalPortsFree({first}, f.host.roots);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "порт " + p + " занят. Нажмите «Вкл» ещё раз или закройте другой VPN");
}

TEST(ConfirmTunIface, WaitsForTolvo0UpToTheLimit) {
  FakeHost h;
  StepClock clock;
  // onSleep gets the total time slept so far; tolvo0 appears after the seventh 100 ms step, at 700
  // ms.
  clock.onSleep = [&](int64_t elapsed) {
    if (elapsed == 700) h.iface("tolvo0", "65534\n");
  };
  EXPECT_TRUE(confirmTunIface(8000, h.roots, &clock).ok());
  // Seven sleeps of 100 ms each, then the next check finds the interface and the call returns ok.
  EXPECT_EQ(clock.slept.size(), 7u);
  EXPECT_EQ(clock.slept.front(), 100);

  FakeHost none;
  StepClock late;
  auto st = confirmTunIface(8000, none.roots, &late);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "интерфейс tolvo0 не поднялся");
  // StepClock starts at 1'700'000'000'000 ms, so a difference of 8000 means the whole limit was
  // waited before the error.
  EXPECT_EQ(late.unixMs() - 1'700'000'000'000, 8000);
}

}  // namespace
}  // namespace tolvo::host
