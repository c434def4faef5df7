// Exec to the control port accepting: the client binary against a bare cpp-httplib server on the
// same port, each started the same way (fork and exec, a fresh HOME with the stand-in core, no
// subscription, no display, the memory settings backend so that the settings program run before
// the bind writes no file), alternating, the median of each. Each round starts each program twice
// in its home: the first start (the client writes its token, keys and state) and a later one (it
// reads them and saves the state once), then a later one more with no settings program on PATH,
// which the client then skips (its share of the start-up). Also timed: exec to the first HTTP
// reply, as the window's first poll would get it.
//   startup_bench CLIENT BARE [rounds]
// Runs as root in a network namespace of its own, which it makes itself, so the fixed port meets
// no other client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fakes/fake_xray_kit.h"

namespace {

using namespace tolvo;
using Steady = std::chrono::steady_clock;
constexpr int kPort = 17888;

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

int connectPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

struct Run {
  double acceptMs = -1, replyMs = -1;
};

bool portFree() {
  int fd = connectPort();
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// One start in home, ended by SIGTERM once it has answered.
Run runOnce(const std::string& program, const std::string& home, const std::string& path) {
  const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                        "PATH=" + path, "GSETTINGS_BACKEND=memory", "LANG=C.UTF-8"};
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str()), nullptr};
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Run r;
  const auto t0 = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int fd = -1;
  while (fd < 0 && msSince(t0) < 20'000) {
    fd = connectPort();
    if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (fd >= 0) {
    r.acceptMs = msSince(t0);
    const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == ssize_t(sizeof req - 1)) {
      char c;
      if (::recv(fd, &c, 1, 0) == 1) r.replyMs = msSince(t0);
    }
    ::close(fd);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return r;
}

std::string freshHome(int round) {
  const std::string home = "/tmp/startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(round);
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  fakes::installFakeXray(home);
  return home;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench CLIENT BARE [rounds]\n");
    return 2;
  }
  const std::string client = argv[1], bare = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "startup_bench: needs root for a network namespace of its own\n");
    return 2;
  }
  (void)base::runProgram({"ip", "link", "set", "lo", "up"});
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!portFree()) {
    std::fprintf(stderr, "startup_bench: port %d taken\n", kPort);
    return 1;
  }

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The folders of the programs the client runs, but for the settings program.
  const std::string noSettings = "/tmp/startup-bench-bin-" + std::to_string(::getpid());
  std::filesystem::create_directories(noSettings);
  for (const char* prog : {"ip", "setcap", "getcap", "notify-send", "pkexec", "sh"})
    if (std::string p = base::lookPath(prog); !p.empty())
      std::filesystem::create_symlink(p, noSettings + "/" + prog);

  // One start of each first, not counted: the page cache holds both programs' files after it.
  for (const auto* p : {&bare, &client}) {
    const std::string home = freshHome(-1);
    runOnce(*p, home, path);
    std::filesystem::remove_all(home);
  }
  struct Series {
    std::vector<double> accept, reply;
  };
  constexpr const char* kKinds[] = {"first start", "later start", "later, no gsettings"};
  Series series[2][3];  // [client][kind]
  for (int i = 0; i < rounds; ++i) {
    for (bool isClient : {false, true}) {
      const std::string home = freshHome(i);
      for (int later : {0, 1, 2}) {
        Run r = runOnce(isClient ? client : bare, home, later == 2 ? noSettings : path);
        if (r.acceptMs < 0) {
          std::fprintf(stderr, "startup_bench: %s never accepted\n", isClient ? "client" : "bare");
          return 1;
        }
        series[isClient][later].accept.push_back(r.acceptMs);
        series[isClient][later].reply.push_back(r.replyMs);
        std::printf("%-6s round %2d, %-19s: accepting %7.2f ms, first reply %7.2f ms\n",
                    isClient ? "client" : "bare", i, kKinds[later], r.acceptMs, r.replyMs);
      }
      std::filesystem::remove_all(home);
    }
  }
  std::filesystem::remove_all(noSettings);
  for (int later : {0, 1, 2}) {
    const char* which = kKinds[later];
    const double ba = median(series[0][later].accept), ca = median(series[1][later].accept);
    const double br = median(series[0][later].reply), cr = median(series[1][later].reply);
    std::printf("%s, exec to accepting, median of %d: client %.2f ms, bare %.2f ms: %.2f x (goal <= 1.5)\n",
                which, rounds, ca, ba, ca / ba);
    std::printf("%s, exec to first reply, median of %d: client %.2f ms, bare %.2f ms: %.2f x\n", which,
                rounds, cr, br, cr / br);
  }
  return 0;
}
