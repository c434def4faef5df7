// The control API's transport under what a hostile local program can do, measured on loopback:
// /api/state latency under 1,100 slow-header connections, the CPU that 1,000 idle connections
// cost, the memory an unauthenticated 200 MB body costs, a body-less POST, and bursts of connects.
// Prints one line per figure.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
#include "app/app.h"

namespace {

using namespace tolvo;
using Steady = std::chrono::steady_clock;

// The same token goes to the routes' context, to the server and into every authorized request
// below, so only requests that carry it are answered as the window's would be.
const std::string kToken = "bench-token-0123456789abcdefghij";

// Returns a blocking socket already connected to the server on loopback, or -1 when the connect
// fails, closing the socket first so a refused dial leaks no descriptor.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Resident size of this process in KiB, or -1 when the line is missing; the server runs on a
// thread of this same process, so its memory is in the figure.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU of the whole process, all threads together, so the serving thread's work is
// counted along with the benchmark's own.
double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto t = [](timeval v) { return v.tv_sec * 1000.0 + v.tv_usec / 1000.0; };
  return t(ru.ru_utime) + t(ru.ru_stime);
}

struct Latency {
  double first, median, p95, max;
};

// Times of n GET /api/state, each on a new connection, in ms.
Latency stateLatency(int port, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    httplib::Client c("127.0.0.1", port);
    const auto start = Steady::now();
    auto r = c.Get("/api/state", httplib::Headers{{"X-TOLVO-Token", kToken}});
    t.push_back(r && r->status == 200 ? ms(Steady::now() - start) : 1e9);
  }
  const double first = t.front();
  std::sort(t.begin(), t.end());
  return {first, t[t.size() / 2], t[t.size() * 95 / 100], t.back()};
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

}  // namespace

int main() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raising the soft descriptor limit to the hard one lets 1,100 open sockets plus the server's
  // own ends fit; many systems start with a soft limit of 1,024.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  app::App a;
  a.state = app::defaultState();
  api::ApiContext ctx{a, kToken, {}};
  api::ControlServer server(api::buildRoutes(ctx), kToken);
  // Port 0 lets the system pick a free port, which port() reports afterwards.
  if (!server.bind(0, 1, 0, base::systemClock())) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  std::thread serving([&] { server.serve(); });
  const int port = server.port();
  std::printf("connection limit %u, descriptor limit %llu\n", server.connectionLimit(),
              static_cast<unsigned long long>(rl.rlim_cur));

  const Latency alone = stateLatency(port, 100);
  std::printf("/api/state alone: first %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms\n", alone.first,
              alone.median, alone.p95, alone.max);

  {
    std::vector<int> slow;
    for (int i = 0; i < 1100; ++i) {
      int fd = dial(port);
      // These 33 bytes are an unfinished header with no blank line after it, so the server waits
      // for the rest of the request while the socket stays open. Only sockets that took the bytes
      // are counted.
      if (fd >= 0 && send(fd, "GET /api/state HTTP/1.1\r\nX-Slow: ", 33, MSG_NOSIGNAL) > 0)
        slow.push_back(fd);
    }
    // The first request also waits while the server takes the crowd in from the backlog.
    const Latency l = stateLatency(port, 100);
    std::printf(
        "/api/state under %zu slow-header connections: first %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f "
        "ms\n",
        slow.size(), l.first, l.median, l.p95, l.max);
    closeAll(slow);
  }

  {
    std::vector<int> idle;
    // A complete, authorized request, so each connection gets a reply and then stays open and
    // idle.
    const std::string req = "GET /api/state HTTP/1.1\r\nHost: x\r\nX-TOLVO-Token: " + kToken + "\r\n\r\n";
    char buf[65536];
    for (int i = 0; i < 1000; ++i) {
      int fd = dial(port);
      if (fd < 0) continue;
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      (void)!recv(fd, buf, sizeof buf, 0);  // the reply's first bytes; the rest stays unread
      idle.push_back(fd);
    }
    // The CPU taken while the process only sleeps is what the server spends keeping 1,000 idle
    // connections.
    const double before = cpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("CPU over 5 s with %zu idle kept-alive connections: %.1f ms\n", idle.size(),
                cpuMs() - before);
    closeAll(idle);
  }

  {
    const long before = rssKiB();
    int fd = dial(port);
    // 209715200 is 200 << 20, the same count the loop below sends, and the request carries no
    // token.
    const std::string head =
        "POST /api/nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\nContent-Type: "
        "application/json\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    // The loop ends early when send fails once the server has closed the connection; MSG_NOSIGNAL
    // turns that into an error instead of SIGPIPE, so `sent` is what was taken.
    while (sent < (200u << 20)) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
    std::printf("unauthenticated 200 MB body: %.1f MB taken before the server closed, RSS %+ld KiB\n",
                sent / 1048576.0, rssKiB() - before);
  }

  {
    int fd = dial(port);
    const std::string req = "POST /api/state HTTP/1.1\r\nHost: x\r\nX-TOLVO-Token: " + kToken + "\r\n\r\n";
    char buf[256];
    const auto start = Steady::now();
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    (void)!recv(fd, buf, sizeof buf, 0);
    std::printf("POST without a body or Content-Length: first reply byte after %.2f ms\n",
                ms(Steady::now() - start));
    close(fd);
  }

  {
    // Eight clients, each with 50 back-to-back connects of one request.
    std::vector<double> worst(8, 0);
    std::vector<std::thread> clients;
    const auto start = Steady::now();
    // Each thread writes only its own slot of `worst`, so the vector needs no lock.
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < 50; ++i) {
          httplib::Client cl("127.0.0.1", port);
          const auto t0 = Steady::now();
          // Asked without a token, so the figure is the cost of a connect and one reply.
          auto r = cl.Get("/assets/logo.png");
          worst[c] = std::max(worst[c], r ? ms(Steady::now() - t0) : 1e9);
        }
      });
    for (auto& t : clients) t.join();
    std::printf("8 x 50 back-to-back connects: slowest reply %.2f ms, all in %.0f ms\n",
                *std::max_element(worst.begin(), worst.end()), ms(Steady::now() - start));
  }

  // serve() runs on its own thread until stop(), so it has to be called before the join.
  server.stop();
  serving.join();
  return 0;
}
