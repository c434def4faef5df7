// The stand-in core run as the client runs the tunnel: a generated configuration on the fixed
// loopback ports, traffic through both proxies, the counter query, scripted behaviour and TUN.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kit/wait.h"
#include "links/xray_fixture.h"

namespace tolvo::links {
namespace {

using base::Json;

// An address outside every private range of the routing, so traffic to it takes the proxy.
const char* const kOrigin = "198.18.0.10";

// Host-wide changes (an address, a TUN interface) are made only in a network namespace of the
// test's own.
bool inPrivateNetns() {
  const char* v = std::getenv("TOLVO_NETNS_PRIVATE");
  return v && std::string(v) == "1";
}

bool addOriginAddress() {
  if (!inPrivateNetns()) return false;
  auto r = base::runProgram({"ip", "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"});
  if (r.ok() && r->exitCode == 0) return true;
  auto show = base::runProgram({"ip", "addr", "show", "dev", "lo"});
  return show.ok() && show->out.find(kOrigin) != std::string::npos;
}

// A TCP listener on a loopback address, answering each connection from its own thread.
class Listener {
 public:
  Listener(const char* addr, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The threads take the socket and the function by value: close() changes fd_, and a connection
    // may still be served after the listener is gone.
    thread_ = std::thread([this, fd = fd_, serve = serve_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        std::thread([serve, c] {
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

const std::string kBody = "hello through the tunnel";

void serveHttp(int c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const std::string reply = req.rfind("GET /hello ", 0) == 0
                                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                                      "\r\nConnection: close\r\n\r\n" + kBody
                                : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Fetches url through proxy; the body, or nothing when the transfer failed.
std::optional<std::string> fetch(const std::string& url, const std::string& proxy, bool tunnel = false) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class CoreRun : public ::testing::Test {
 protected:
  CoreRun() : control_(core_.home().file("fake-control")) {}

  // Writes the configuration where the client keeps it and starts the core the client's way.
  base::Child start(const Json& cfg) {
    const std::string path = core_.home().file(".tolvo-vpn-client/xray.json");
    EXPECT_TRUE(base::writeFileAtomic(path, base::dumpJSON(cfg), 0600).ok());
    base::SpawnOptions opts;
    opts.argv = xrayRunArgs(core_.exe(), path);
    opts.extraEnv = xrayRunEnv(core_.coreDir());
    opts.outputPath = core_.home().file(".tolvo-vpn-client/xray.log");
    auto child = base::Child::spawn(opts);
    EXPECT_TRUE(child.ok());
    return std::move(child.value());
  }

  static bool listening() {
    return canConnect(base::kSocksPort) && canConnect(base::kHttpProxyPort) && canConnect(base::kStatsPort);
  }

  CoreHome core_;
  fakes::FakeXrayControl control_;
};

// The client's 700 ms for one stats query is the real core's; a sanitized stand-in on a slow machine
// may need longer, and these tests are about the counts, not the limit.
constexpr int64_t kSlowMachineQueryMs = 20'000;

TEST_F(CoreRun, ProxiesCountAndStop) {
  if (!addOriginAddress()) GTEST_SKIP() << "needs a network namespace of its own to add " << kOrigin;
  Listener origin(kOrigin, serveHttp);
  Listener server("127.0.0.2", [](int c) {
    char b;
    ::recv(c, &b, 1, 0);
  });
  ASSERT_TRUE(origin.ok() && server.ok());

  const Node node =
      mustParse("vless://" + kUuid + "@127.0.0.2:" + std::to_string(server.port()) + "?pbk=" + kPbk);
  ASSERT_TRUE(checkNodeForXray(node).ok());
  const Json cfg = xrayConfig("proxy", "bypass-ru", true, {}, node);
  base::Child child = start(cfg);
  ASSERT_TRUE(testkit::waitFor(listening, std::chrono::seconds(20)));

  // Counters exist from the start and carry no value while they are zero.
  auto before = base::runProgram(xrayStatsQueryArgs(core_.exe()));
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->out,
            "{\n    \"stat\": [\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>downlink\"\n"
            "        },\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\"\n        "
            "}\n    ]\n}\n");
  auto none =
      base::runProgram({core_.exe(), "api", "statsquery", "--server=127.0.0.1:10887", "-pattern", "nothing"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->out, "{}\n");
  const Traffic zero = queryXrayTraffic(core_.exe(), kSlowMachineQueryMs);
  EXPECT_EQ(zero.up + zero.down, 0);

  const std::string url = "http://" + std::string(kOrigin) + ":" + std::to_string(origin.port()) + "/hello";
  EXPECT_EQ(fetch(url, "http://127.0.0.1:10809"), kBody);
  EXPECT_EQ(fetch(url, "http://127.0.0.1:10809", true), kBody);
  EXPECT_EQ(fetch(url, "socks5://127.0.0.1:10808"), kBody);
  // Each connection went out to the server; its listener counts it on its own thread.
  EXPECT_TRUE(testkit::waitFor([&] { return server.accepted() == 3; })) << server.accepted();

  // One query may miss its 700 ms on a loaded machine and read as nothing; the next one counts.
  Traffic t;
  EXPECT_TRUE(testkit::waitFor([&] {
    t = queryXrayTraffic(core_.exe(), kSlowMachineQueryMs);
    return t.down >= static_cast<int64_t>(3 * kBody.size()) && t.up > 3 * 20;
  }));
  EXPECT_GE(t.down, static_cast<int64_t>(3 * kBody.size()));
  EXPECT_GT(t.up, 3 * 20);

  // Traffic to a private address goes direct and leaves the proxy counters alone.
  Listener local("127.0.0.3", serveHttp);
  EXPECT_EQ(fetch("http://127.0.0.3:" + std::to_string(local.port()) + "/hello", "http://127.0.0.1:10809"),
            kBody);
  Traffic after;
  EXPECT_TRUE(testkit::waitFor(
      [&] { return (after = queryXrayTraffic(core_.exe(), kSlowMachineQueryMs)).down > 0; }));
  EXPECT_EQ(after.down, t.down);

  // Without its server the tunnel is dead.
  server.close();
  EXPECT_EQ(fetch(url, "socks5://127.0.0.1:10808"), std::nullopt);

  const auto runs = control_.runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"],
            nlohmann::json(xrayRunArgs(core_.exe(), core_.home().file(".tolvo-vpn-client/xray.json"))));
  EXPECT_EQ(runs[0]["asset"], core_.coreDir());
  EXPECT_EQ(runs[0]["config"], nlohmann::json(cfg));
  EXPECT_EQ(runs[0]["pid"], child.pid());
  EXPECT_EQ(runs[1]["argv"][1], "api");

  ASSERT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait(3000), 0);
  auto log = base::readFile(core_.home().file(".tolvo-vpn-client/xray.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("started"), std::string::npos);
}

TEST_F(CoreRun, ScriptedBehaviour) {
  const Node node = mustParse("vless://" + kUuid + "@127.0.0.2:9?pbk=" + kPbk);
  const Json cfg = xrayConfig("proxy", "bypass-ru", false, {}, node, tableResolver({}));
  {
    control_.set("skip_inbound", "http\n");
    control_.set("listen_delay_ms", "150");
    base::Child child = start(cfg);
    EXPECT_FALSE(canConnect(base::kSocksPort));
    ASSERT_TRUE(testkit::waitFor([] { return canConnect(base::kSocksPort); }, std::chrono::seconds(3)));
    EXPECT_FALSE(canConnect(base::kHttpProxyPort));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(3000), 0);
    ::unlink((control_.dir() + "/skip_inbound").c_str());
    ::unlink((control_.dir() + "/listen_delay_ms").c_str());
  }
  {
    control_.set("exit_after_ms", "100");
    control_.set("exit_code", "7");
    base::Child child = start(cfg);
    EXPECT_EQ(child.wait(3000), 7);
    ::unlink((control_.dir() + "/exit_after_ms").c_str());
  }
  {
    control_.set("crash_after_ms", "100");
    base::Child child = start(cfg);
    EXPECT_EQ(child.wait(3000), 2);
    ::unlink((control_.dir() + "/crash_after_ms").c_str());
    auto log = base::readFile(core_.home().file(".tolvo-vpn-client/xray.log"));
    EXPECT_NE(log.valueOr("").find("panic:"), std::string::npos);
  }
  {
    control_.set("ignore_sigterm", "");
    base::Child child = start(cfg);
    ASSERT_TRUE(testkit::waitFor(listening, std::chrono::seconds(20)));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(300), std::nullopt);  // still serving
    EXPECT_TRUE(canConnect(base::kSocksPort));
    child.kill();
  }
  EXPECT_EQ(control_.runs().size(), 4u);
}

TEST_F(CoreRun, TunModeCreatesTheInterface) {
  if (geteuid() != 0 || !inPrivateNetns() || ::access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root, a network namespace of its own and /dev/net/tun";
  const Node node = mustParse("hy2://u:p@127.0.0.2:9?mtu=1250");
  base::Child child = start(xrayConfig("tun", "bypass-ru", false, {}, node, tableResolver({})));
  EXPECT_TRUE(testkit::waitFor([] { return ::if_nametoindex("tolvo0") != 0; }, std::chrono::seconds(8)));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(3000), 0);
  EXPECT_TRUE(testkit::waitFor([] { return ::if_nametoindex("tolvo0") == 0; }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace tolvo::links
