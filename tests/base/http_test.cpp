#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/task.h"
#include "kit/engine_harness.h"
#include "kit/test_server.h"
#include "kit/tls_certs.h"

namespace tolvo::base {
namespace {

using testkit::TestServer;

// Two logical hosts on one loopback server, so that redirects can cross hosts.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = server.http();
    h.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    h.Post("/see-other",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
    h.Post("/temporary",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    h.Post("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://b.test/echo", 307);
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body + " auth=" + req.get_header_value("Authorization"),
                      "text/plain");
    };
    h.Get("/echo", echo);
    h.Post("/echo", echo);
    h.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      release.waitFor(10'000);
      res.set_content("late", "text/plain");
    });
    // Announces 100 bytes, sends n of them, then closes.
    auto cut = [](size_t n) {
      return [n](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "text/plain", [n](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < n) sink.write(std::string(n, 'c').data(), n);
          return false;
        });
      };
    };
    h.Get("/cut-10", cut(10));
    h.Get("/cut-0", cut(0));
    h.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
    h.Get("/to-b",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://b.test/host"); });
    h.Get("/to-self", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/host"); });
    server.start();
  }
  void TearDown() override { release.fire(); }

  HttpOptions options() {
    HttpOptions o;
    o.timeoutMs = 5000;
    std::string target = server.loopback();
    o.planHop = [target](const std::string& url) -> Result<HopPlan> {
      HopPlan p;
      p.url = url;
      p.connectTo = {"a.test:80:" + target, "b.test:80:" + target};
      return p;
    };
    return o;
  }

  TestServer server;
  OneShot release;
};

TEST_F(HttpClientTest, BodyStopsAtItsLimit) {
  HttpClient client(options());
  HttpRequest req;
  req.url = "http://a.test/big";
  req.maxBody = 1000;
  auto r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  auto whole = client.get("http://a.test/big");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->body.size(), 5000u);
  EXPECT_FALSE(whole->truncated);
}

TEST_F(HttpClientTest, RedirectsChangeMethodAndDropCredentialsAsTheyShould) {
  HttpClient client(options());
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/see-other", "GET  auth=Bearer t"},
      {"/temporary", "POST data auth=Bearer t"},
      {"/away", "POST data auth="},  // another host never gets the credentials
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.method = "POST";
    req.url = std::string("http://a.test") + c.path;
    req.body = "data";
    req.headers = {{"Authorization", "Bearer t"}};
    auto r = client.send(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(HttpClientTest, RedirectHookSeesEveryHopAndCanStopIt) {
  auto o = options();
  std::vector<std::string> hops;
  o.checkRedirect = [&](const std::string& from, const std::string& to) -> Status {
    hops.push_back(from + " -> " + to);
    if (to.find("b.test") != std::string::npos) return Error("refused hop");
    return {};
  };
  HttpClient client(o);
  HttpRequest req;
  req.method = "POST";
  req.url = "http://a.test/temporary";
  ASSERT_TRUE(client.send(req).ok());
  req.url = "http://a.test/away";
  auto r = client.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refused hop");
  EXPECT_EQ(hops, (std::vector<std::string>{"http://a.test/temporary -> http://a.test/echo",
                                            "http://a.test/away -> http://b.test/echo"}));
}

TEST_F(HttpClientTest, ARedirectNotFollowedIsTheFinalResponse) {
  auto o = options();
  o.followRedirects = false;
  HttpClient client(o);
  auto r = client.get("http://a.test/to-b");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->head.status, 302);
  EXPECT_EQ(r->head.header("location"), "http://b.test/host");
  EXPECT_EQ(server.count("/host"), 0);
}

TEST_F(HttpClientTest, KeepPartialReturnsWhatCameAfterTheHead) {
  HttpClient client(options());
  for (auto [path, n] : {std::pair{"/cut-10", 10u}, std::pair{"/cut-0", 0u}}) {
    SCOPED_TRACE(path);
    HttpRequest req;
    req.url = std::string("http://a.test") + path;
    EXPECT_FALSE(client.send(req).ok());  // by default a cut transfer is an error
    req.keepPartial = true;
    auto r = client.send(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->body, std::string(n, 'c'));
    EXPECT_TRUE(r->cut);
  }
  HttpRequest whole;
  whole.url = "http://a.test/big";
  whole.keepPartial = true;
  auto r = client.send(whole);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->cut);
  // No head at all stays an error.
  whole.url = "http://127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort()) + "/";
  HttpClient plain(HttpOptions{.timeoutMs = 5000});
  EXPECT_FALSE(plain.send(whole).ok());
}

TEST_F(HttpClientTest, AHostHeaderDoesNotFollowARedirectToAnotherHost) {
  HttpClient client(options());
  HttpRequest req;
  req.headers = {{"Host", "svc.example"}};
  req.url = "http://a.test/to-self";
  auto same = client.send(req);
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(same->body, "svc.example");
  req.url = "http://a.test/to-b";
  auto other = client.send(req);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(other->body, "b.test");
}

TEST_F(HttpClientTest, OverallTimeoutEndsASlowServer) {
  auto o = options();
  o.timeoutMs = 300;
  HttpClient client(o);
  auto r = client.get("http://a.test/hold");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().text();
}

TEST_F(HttpClientTest, AnOptionLibcurlRefusesFailsTheCallBeforeAnyDial) {
  // libcurl refuses strings longer than its input limit, as an older build refuses a callback.
  const std::string tooLong(9'000'000, 'k');
  struct Case {
    const char* name;
    std::function<void(HttpOptions&, HopPlan&)> set;
    const char* error;
  } cases[] = {
      {"a pin",
       [&](HttpOptions&, HopPlan& p) {
         p.peerCheck = [](const TlsPeer&) -> Status { return {}; };
         p.pinnedPublicKey = tooLong;
       },
       "libcurl не принял CURLOPT_PINNEDPUBLICKEY"},
      {"a proxy", [&](HttpOptions& o, HopPlan&) { o.proxy = tooLong; }, "libcurl не принял CURLOPT_PROXY"},
      {"trust roots", [&](HttpOptions& o, HopPlan&) { o.caFile = tooLong; },
       "libcurl не принял CURLOPT_CAINFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    HopPlan extra;
    c.set(o, extra);
    auto base = o.planHop;
    o.planHop = [&](const std::string& url) -> Result<HopPlan> {
      auto p = base(url);
      p->peerCheck = extra.peerCheck;
      p->pinnedPublicKey = extra.pinnedPublicKey;
      return p;
    };
    HttpClient client(o);
    auto r = client.get("http://a.test/host");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
  EXPECT_EQ(server.count("/host"), 0);
}

TEST_F(HttpClientTest, TheAddressCheckSeesWhereEveryHopLeads) {
  auto o = options();
  auto base = o.planHop;
  std::vector<std::string> seen;
  o.planHop = [&](const std::string& url) -> Result<HopPlan> {
    auto p = base(url);
    const bool refuse = url.find("b.test") != std::string::npos;
    p->addressCheck = [&seen, refuse](const sockaddr* a, socklen_t) -> Status {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a);
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      seen.push_back(std::string(buf) + ":" + std::to_string(ntohs(in->sin_port)));
      if (refuse) return Error("refused address");
      return {};
    };
    return p;
  };
  HttpClient client(o);
  auto ok = client.get("http://a.test/host");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(seen, std::vector<std::string>{server.loopback()});

  // The redirect's target is checked where it really leads, and never reached.
  HttpClient fresh(o);
  auto r = fresh.get("http://a.test/to-b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refused address");
  EXPECT_EQ(seen.back(), server.loopback());
  EXPECT_EQ(server.count("/host"), 1);
}

TEST_F(HttpClientTest, RefusedPortsAndOtherSchemes) {
  HttpClient client(HttpOptions{.timeoutMs = 5000});
  auto refused = client.get("http://127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort()) + "/");
  EXPECT_FALSE(refused.ok());
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto r = client.get(url);
    EXPECT_FALSE(r.ok()) << url;
  }
}

// Takes one connection and, only after delayMs, links it to the target port: whatever the client
// sends first (a TLS hello) waits that long for its answer.
class LateRelay {
 public:
  LateRelay(int targetPort, int delayMs) {
    fd_ = testkit::listenLoopback(port_);
    thread_ = std::thread([this, targetPort, delayMs] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(targetPort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        char buf[16384];
        while (::poll(p, 2, 5000) > 0) {
          const int from = (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
          ssize_t n = ::recv(p[from].fd, buf, sizeof buf, 0);
          if (n <= 0 || ::send(p[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
      }
      ::close(t);
      ::close(c);
    });
  }
  ~LateRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The dial and the handshake each have a limit of their own: one slow phase neither borrows the
// other's time nor is cut by it, and the wait for the answer is the overall limit's alone.
TEST(HttpLimits, TheDialAndTheHandshakeAreTimedApart) {
  TestServer tls(testkit::selfSignedLeaf({.sans = {"DNS:slow.test"}}));
  tls.http().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  tls.start();
  TestServer plain;
  OneShot release;
  plain.http().Get("/late", [&release](const httplib::Request&, httplib::Response& res) {
    release.waitFor(600);
    res.set_content("late", "text/plain");
  });
  plain.start();
  testkit::HangingListener hanging;      // SYNs dropped: the dial never ends
  testkit::AcceptingListener silent;     // the dial ends, no TLS answer ever comes
  LateRelay lateHello(tls.port(), 700);  // the TLS answer comes after 700 ms

  struct Case {
    const char* name;
    std::string url;
    int port;
    int64_t dialMs, handshakeMs;
    const char* error;  // empty: the call succeeds
  };
  const Case cases[] = {
      {"dial hangs", "https://slow.test/", hanging.port(), 300, 60'000, "нет соединения с slow.test"},
      {"handshake hangs", "https://slow.test/", silent.port(), 60'000, 300,
       "нет ответа на рукопожатие slow.test"},
      {"a slow handshake after a quick dial", "https://slow.test/", lateHello.port(), 300, 5000, ""},
      {"a slow answer after the setup", "http://slow.test/late", plain.port(), 300, 300, ""},
  };
  for (const Case& c : cases) {
    HttpOptions o;
    o.timeoutMs = 20'000;
    o.connectTimeoutMs = c.dialMs;
    o.handshakeTimeoutMs = c.handshakeMs;
    const std::string to = "127.0.0.1:" + std::to_string(c.port);
    o.planHop = [to](const std::string& url) -> Result<HopPlan> {
      HopPlan p;
      p.url = url;
      p.connectTo = {"slow.test:443:" + to, "slow.test:80:" + to};
      p.peerCheck = [](const TlsPeer&) -> Status { return {}; };
      return p;
    };
    HttpClient client(o);
    auto r = client.get(c.url);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << c.name;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
  }
  release.fire();
}

}  // namespace
}  // namespace tolvo::base
