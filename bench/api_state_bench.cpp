// /api/state round trips on loopback, with the application folder and the core where users have
// them: one connection asking as soon as each answer is in, and several at once, as the window's
// poll, its actions' fetches and other local clients do. The window asks once every 2 s; the
// figure to hold is thousands of replies a second with three subscriptions of a thousand links,
// so that the lock the reply takes stays free nearly all the time.
//
// The client is libcurl with a large receive buffer, so that what is measured is the server and
// not a client that reads a reply of half a megabyte a few kilobytes at a time.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
#include "app/app.h"
#include "app/sealed_state.h"
#include "base/files.h"
#include "host/tun_caps.h"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;

const std::string kToken = "bench-token-0123456789abcdefghij";

// A home of its own with the application folder as a user has it: made by the start-up's own
// check, with a core installed, so that every request pays what the user's requests pay. The core
// answers every command line with its version, which the traffic query reads as no traffic.
struct UserHome {
  std::string home;
  std::string dir;
  UserHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    ::setenv("HOME", home.c_str(), 1);
    dir = app::appDir();
    if (!app::ensureAppDir(dir)) dir.clear();
    const std::string core = host::coreExecutable(dir);
    if (!base::ensureDir(base::dirName(core), 0700) ||
        !base::writeFileAtomic(core, "#!/bin/sh\necho 'Xray 25.1.1'\n", 0755))
      dir.clear();
  }
  ~UserHome() {
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

// Three subscriptions of `links` VLESS links each; with `latencies`, every link of the active one
// has been timed, as after a filter.
void fillState(app::App& a, int links, bool latencies) {
  a.state = app::defaultState();
  for (int s = 0; s < 3; ++s) {
    app::Sub sub{.ID = std::to_string(s), .URL = "https://sub.example/" + std::to_string(s)};
    for (int i = 0; i < links; ++i)
      sub.Nodes.push_back("vless://00000000-0000-0000-0000-00000000000" + std::to_string(i % 10) + "@h" +
                          std::to_string(i) + ".example:443?security=reality&sni=x.example#node-" +
                          std::to_string(i));
    a.state.Subs.push_back(sub);
  }
  a.state.SubsNil = false;
  if (latencies)
    for (const auto& raw : a.state.Subs.front().Nodes)
      a.latMs[raw] = 40 + static_cast<int64_t>(raw.size() % 97);
}

size_t collect(char* data, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

// One kept-alive connection to the server's /api/state.
class StateClient {
 public:
  explicit StateClient(int port) : url_("http://127.0.0.1:" + std::to_string(port) + "/api/state") {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, ("X-TOLVO-Token: " + kToken).c_str());
    body_.reserve(1 << 20);
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  }
  ~StateClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  StateClient(const StateClient&) = delete;
  StateClient& operator=(const StateClient&) = delete;

  // The reply's size, or 0 when the request failed or was refused.
  size_t ask() {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200 && !body_.empty() && body_.back() == '\n' ? body_.size() : 0;
  }

 private:
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The client's App and its control API on a free loopback port.
struct Served {
  UserHome user;
  app::App a;
  api::ApiContext ctx{a, kToken, {}};
  std::unique_ptr<api::ControlServer> server;
  std::thread serving;

  Served(int links, bool latencies, bool running) {
    if (user.dir.empty()) return;
    a.dir = user.dir;
    fillState(a, links, latencies);
    a.alive = running;
    server = std::make_unique<api::ControlServer>(api::buildRoutes(ctx), kToken);
    if (!server->bind(0, 1, 0, base::systemClock())) {
      server.reset();
      return;
    }
    serving = std::thread([this] { server->serve(); });
  }
  ~Served() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  bool ok() const { return server != nullptr; }
};

// Arguments: links per subscription, latencies of the active one (0/1), tunnel up (0/1).
void BM_StateRoundTrip(benchmark::State& bs) {
  Served s(static_cast<int>(bs.range(0)), bs.range(1) != 0, bs.range(2) != 0);
  if (!s.ok()) {
    bs.SkipWithError("no application folder or no port");
    return;
  }
  StateClient c(s.server->port());
  size_t bytes = 0;
  for (auto _ : bs) {
    const size_t n = c.ask();
    if (n == 0) {
      bs.SkipWithError("request failed");
      break;
    }
    bytes += n;
  }
  bs.SetItemsProcessed(bs.iterations());
  bs.SetBytesProcessed(static_cast<int64_t>(bytes));
  bs.counters["reply_kb"] = bs.iterations() ? static_cast<double>(bytes) / bs.iterations() / 1024 : 0;
}
BENCHMARK(BM_StateRoundTrip)
    ->ArgNames({"links", "lat", "up"})
    ->Args({10, 0, 0})
    ->Args({100, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->UseRealTime();

// Arguments: links per subscription, latencies (0/1), tunnel up (0/1), connections. Each
// connection asks for about 2 s; the figure is the replies of all of them per second.
void BM_StateRoundTripsConcurrent(benchmark::State& bs) {
  Served s(static_cast<int>(bs.range(0)), bs.range(1) != 0, bs.range(2) != 0);
  if (!s.ok()) {
    bs.SkipWithError("no application folder or no port");
    return;
  }
  const int connections = static_cast<int>(bs.range(3));
  for (auto _ : bs) {
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int64_t> replies{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
      clients.emplace_back([&] {
        StateClient c(s.server->port());
        while (!stop.load()) {
          if (c.ask() == 0) {
            failed = true;
            return;
          }
          ++replies;
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
      bs.SkipWithError("request failed");
      break;
    }
    bs.counters["replies_per_s"] = static_cast<double>(replies.load()) / seconds;
  }
}
BENCHMARK(BM_StateRoundTripsConcurrent)
    ->ArgNames({"links", "lat", "up", "conns"})
    ->ArgsProduct({{1000}, {0}, {0}, {1, 2, 4, 8}})
    ->Args({1000, 1, 0, 4})
    ->Args({1000, 0, 1, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor under one connection: a bare socket pair on loopback that answers a few bytes with a
// body of the reply's size, with no HTTP and no work on either side.
void BM_LoopbackFloor(benchmark::State& bs) {
  const size_t size = static_cast<size_t>(bs.range(0)) * 1024;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    bs.SkipWithError("no loopback socket");
    return;
  }
  std::thread server([&] {
    const int c = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string body(size, 'x');
    char ask[64];
    while (recv(c, ask, sizeof ask, 0) > 0)
      for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(c, body.data() + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    close(c);
  });
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<char> buf(1 << 20);
    for (auto _ : bs) {
      send(c, "GET", 3, MSG_NOSIGNAL);
      size_t got = 0;
      while (got < size) {
        const ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    bs.SetItemsProcessed(bs.iterations());
  } else {
    bs.SkipWithError("no connection");
  }
  shutdown(c, SHUT_RDWR);
  close(c);
  server.join();
  close(listener);
}
BENCHMARK(BM_LoopbackFloor)->ArgName("kb")->Arg(573)->UseRealTime();

// How long one reply holds the App lock, without the transport.
void BM_StateViewUnderMu(benchmark::State& bs) {
  UserHome user;
  app::App a;
  a.dir = user.dir;
  fillState(a, static_cast<int>(bs.range(0)), bs.range(1) != 0);
  api::StateViewMemo memo;
  for (auto _ : bs) {
    api::Reply r;
    std::lock_guard lock(a.mu);
    memo.replyLocked(a, r);
    benchmark::DoNotOptimize(r.parts.data());
  }
}
BENCHMARK(BM_StateViewUnderMu)->ArgNames({"links", "lat"})->Args({1000, 0})->Args({1000, 1});

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
