// measureLatencies over 1,000 links that are all refused, all hanging, or half and half, against
// the model ceil(N/8) x the per-link budget, with the peak number of threads of the process.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/dial.h"
#include "engine/latency.h"
#include "proc_counts.h"

namespace {

using namespace tolvo;
using bench::threadCount;

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port where nothing listens.
int refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 lets the kernel pick a free loopback port; the socket is closed without ever
  // listening, so later connects to that port find nothing there.
  sockaddr_in a = base::loopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int port = boundPort(fd);
  ::close(fd);
  return port;
}

// A listener whose accept queue is full, so every further SYN is dropped. Gives its port.
int hangingPort(std::vector<int>& keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = base::loopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 0);
  keep.push_back(fd);
  const int port = boundPort(fd);
  // Each connect that completes counts as queued; the first one still pending after 300 ms (or
  // failing outright) means the queue is full, and further dials to this port hang. If 64 tries
  // never get there, the bench stops.
  for (int i = 0; i < 64; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The connecting sockets stay open in keep until the very end, so the queue stays full through
    // all cases.
    keep.push_back(c);
    sockaddr_in to = base::loopbackAddress(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) continue;
    pollfd p{c, POLLOUT, 0};
    if (errno != EINPROGRESS || ::poll(&p, 1, 300) != 1) return port;
  }
  std::fprintf(stderr, "the accept queue never filled\n");
  std::exit(1);
}

std::string link(int port, int i) {
  return "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
         "?n=" + std::to_string(i) + "#b";
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int64_t budget = argc > 2 ? std::atoll(argv[2]) : 100;
  std::vector<int> keep;
  const int refused = refusedPort();
  const int hanging = hangingPort(keep);

  app::App a;
  a.dir = "/nonexistent";
  a.timings.tcpPingBudgetMs = budget;
  // The minimum plain dial keeps the same share of the budget as 200 does of 1600: a budget of 100
  // gives 20000 / 1600, truncated to 12 ms.
  a.timings.tcpPingMinPlainDialMs = budget * 200 / 1600;
  const int workers = a.timings.measureWorkers;
  // Rounds of workers times the budget: with 8 workers, 1000 links make 125 rounds, or 12500 ms at
  // a budget of 100.
  const double model = static_cast<double>((n + workers - 1) / workers) * static_cast<double>(budget);

  std::printf("links %d, budget %lld ms, workers %d, model %.0f ms\n", n, static_cast<long long>(budget),
              workers, model);
  std::printf("%-14s %10s %14s %13s %13s\n", "case", "took ms", "took/model", "threads idle", "threads peak");
  struct Case {
    const char* name;
    int hangingEvery;  // 0: none hang; 1: all; 2: every second
  } cases[] = {{"all refused", 0}, {"all hanging", 1}, {"half and half", 2}};
  for (const auto& c : cases) {
    std::vector<std::string> links;
    for (int i = 0; i < n; ++i)
      links.push_back(link(c.hangingEvery && i % c.hangingEvery == 0 ? hanging : refused, i));
    const int idle = threadCount();
    std::atomic<bool> done{false};
    std::atomic<int> peak{idle};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), threadCount() - 1);  // the sampler itself does not count
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = engine::measureLatencies(a, links);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    // Every link must get a result, even those whose dial hangs.
    if (got.size() != links.size()) {
      std::fprintf(stderr, "%s: %zu results for %zu links\n", c.name, got.size(), links.size());
      return 1;
    }
    std::printf("%-14s %10.0f %14.3f %13d %13d\n", c.name, took, took / model, idle, peak.load());
  }
  for (int fd : keep) ::close(fd);
  return 0;
}
