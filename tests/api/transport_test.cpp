// What a hostile local program can do to the control API's transport, over real loopback sockets:
// bodies refused before they are read, slow senders cut, a crowd of connections that does not
// lock later clients out, and long actions that no time-out cuts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "base/task.h"
#include "kit/wait.h"

namespace tolvo::api {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kToken = "transport-token-0123456789abcdef";
constexpr size_t kTestBodyLimit = 64 * 1024;

// A raw loopback client: exactly the bytes a local program chooses to send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything the server sends until it has sent one whole reply, closes, or the deadline passes.
  std::string readReply(std::chrono::milliseconds deadline = 10s) {
    const auto end = Steady::now() + deadline;
    while (!replyComplete()) {
      if (!readSome(end)) break;
    }
    return in_;
  }
  // True when the server ends the connection before the deadline; what it sends meanwhile is kept.
  bool closedWithin(std::chrono::milliseconds deadline) {
    const auto end = Steady::now() + deadline;
    while (readSome(end)) {
    }
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  bool readSome(Steady::time_point end) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool replyComplete() const {
    const size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const size_t at = in_.find("Content-Length: ");
    if (at == std::string::npos || at > head) return true;
    return in_.size() >= head + 4 + std::stoul(in_.substr(at + 16));
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

int statusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string bodyOf(const std::string& reply) {
  const size_t head = reply.find("\r\n\r\n");
  return head == std::string::npos ? "" : reply.substr(head + 4);
}

std::string head(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& extra = "") {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) h += "X-TOLVO-Token: " + token + "\r\n";
  return h + extra + "\r\n";
}

// A server over small routes of its own: /echo answers with the size of the body it got, /ping
// answers at once, /slow waits until the test lets it go.
class Transport : public ::testing::Test {
 protected:
  void start(ServerLimits limits, bool serve = true) {
    limits.bodyLimit = kTestBodyLimit;
    std::vector<Route> routes = {
        {"/echo", true, true,
         [this](const Request& q, Reply& r) {
           ++echoes;
           writeJSON(r, nlohmann::json{{"ok", true}, {"size", q.body.size()}});
         }},
        {"/ping", true, false,
         [](const Request&, Reply& r) {
           writeJSON(r, nlohmann::json{{"ok", true}});
         }},
        {"/fault", true, false,
         [](const Request&, Reply& r) {
           writeJSON(r, nlohmann::json{{"ok", true}});
           throw std::runtime_error("разбор ответа сломался");
         }},
        {"/odd-fault", true, false, [](const Request&, Reply&) { throw 7; }},
        {"/slow", true, true,
         [this](const Request&, Reply& r) {
           ++slowRunning;
           release.waitFor(60'000);
           writeJSON(r, nlohmann::json{{"ok", true}});
         }},
    };
    server = std::make_unique<ControlServer>(std::move(routes), kToken, limits);
    ASSERT_TRUE(server->bind(0, 1, 0, base::systemClock()));
    if (serve) thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    release.fire();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  int port() const { return server->port(); }
  httplib::Result ping() {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(10);
    c.set_read_timeout(30);
    return c.Get("/ping", httplib::Headers{{"X-TOLVO-Token", kToken}});
  }

  std::atomic<int> echoes{0}, slowRunning{0};
  base::OneShot release;
  std::unique_ptr<ControlServer> server;
  std::thread thread;
};

TEST_F(Transport, RefusalsGoOutBeforeAnyOfTheBodyIsRead) {
  start({});
  const std::string huge = "Content-Length: 1000000000\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"no token", head("POST", "/echo", "", huge), 401, "unauthorized\n"},
      {"wrong token", head("POST", "/echo", "x", huge), 401, "unauthorized\n"},
      {"wrong method", head("PUT", "/echo", "", huge), 405, "POST only\n"},
      {"unknown route", head("POST", "/api/nowhere", "", huge), 404, "404 page not found\n"},
      {"over the limit", head("POST", "/echo", kToken, "Content-Length: 65537\r\n"), 413,
       "request body too large\n"},
      {"asks to continue", head("POST", "/echo", "", huge + "Expect: 100-continue\r\n"), 401,
       "unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(c.head));
    // Not one byte of the body was sent, so the reply can only come from the headers.
    const std::string reply = conn.readReply();
    EXPECT_EQ(statusOf(reply), c.status) << reply;
    EXPECT_EQ(bodyOf(reply), c.body);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    // The rest is not waited for: the server ends the connection, and a sender that goes on is
    // stopped long before its body is through.
    EXPECT_TRUE(conn.closedWithin(10s));
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    while (sent < (256u << 20) && conn.send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 64u << 20);
  }
  EXPECT_EQ(echoes.load(), 0);
}

// A handler that throws is answered 500, not with what it wrote before, and leaves a trace on
// standard error; the server goes on serving.
TEST_F(Transport, AThrowingHandlerIsAnswered500AndTold) {
  start({});
  struct Case {
    const char* path;
    const char* told;
  } cases[] = {
      {"/fault", "TOLVO-VPN: /fault: разбор ответа сломался\n"},
      {"/odd-fault", "TOLVO-VPN: /odd-fault: неизвестное исключение\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(30);
    auto r = client.Get(c.path, httplib::Headers{{"X-TOLVO-Token", kToken}});
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.find("\"ok\":true"), std::string::npos) << r->body;
    EXPECT_NE(told.find(c.told), std::string::npos) << told;
    auto after = ping();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

TEST_F(Transport, BodiesWithinTheLimitReachTheHandler) {
  start({});
  auto chunked = [](size_t size) {
    std::string out;
    for (size_t left = size; left > 0;) {
      const size_t n = std::min<size_t>(left, 10'000);
      char len[16];
      snprintf(len, sizeof len, "%zx\r\n", n);
      out += len + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection ends without a reply
    size_t size;
  };
  const std::string limit(kTestBodyLimit, 'b');
  const Case cases[] = {
      {"no body, no length", head("POST", "/echo", kToken), 200, 0},
      {"empty body", head("POST", "/echo", kToken, "Content-Length: 0\r\n"), 200, 0},
      {"small body", head("POST", "/echo", kToken, "Content-Length: 2\r\n") + "{}", 200, 2},
      {"at the limit", head("POST", "/echo", kToken, "Content-Length: 65536\r\n") + limit, 200,
       kTestBodyLimit},
      {"chunked", head("POST", "/echo", kToken, "Transfer-Encoding: chunked\r\n") + chunked(30'000), 200,
       30'000},
      {"chunked at the limit",
       head("POST", "/echo", kToken, "Transfer-Encoding: chunked\r\n") + chunked(kTestBodyLimit), 200,
       kTestBodyLimit},
      // Without a declared size the body is read to its end, dropped, and refused as a declared one.
      {"chunked over the limit",
       head("POST", "/echo", kToken, "Transfer-Encoding: chunked\r\n") + chunked(kTestBodyLimit + 1), 413, 0},
      {"chunked at four limits",
       head("POST", "/echo", kToken, "Transfer-Encoding: chunked\r\n") + chunked(4 * kTestBodyLimit), 413, 0},
      // Past that the sender is no longer read.
      {"chunked past four limits",
       head("POST", "/echo", kToken, "Transfer-Encoding: chunked\r\n") + chunked(4 * kTestBodyLimit + 1), 0,
       0},
      {"chunked without token", head("POST", "/echo", "", "Transfer-Encoding: chunked\r\n") + chunked(5), 401,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = echoes.load();
    RawConn conn(port());
    conn.send(c.request);
    // A request without a body is answered at once, never after waiting for one.
    const std::string reply = conn.readReply(c.status ? 3s : 10s);
    if (c.status == 0) {
      EXPECT_TRUE(conn.closedWithin(10s));
      EXPECT_EQ(statusOf(reply), 0) << reply;
      EXPECT_EQ(echoes.load(), before);
      continue;
    }
    ASSERT_EQ(statusOf(reply), c.status) << reply;
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(reply), "{\"ok\":true,\"size\":" + std::to_string(c.size) + "}\n");
    }
    if (c.status == 413) {
      EXPECT_EQ(bodyOf(reply), "request body too large\n");
    }
    EXPECT_EQ(echoes.load(), before + (c.status == 200 ? 1 : 0));
  }
}

TEST_F(Transport, SlowHeadersAndIdleConnectionsAreCut) {
  start({.headerTimeoutMs = 600});
  // A byte every 100 ms keeps the connection from ever falling silent.
  RawConn drip(port());
  ASSERT_TRUE(drip.connected());
  const auto opened = Steady::now();
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string line = "GET /ping HTTP/1.1\r\nX-Padding: " + std::string(400, 'p');
    for (char ch : line) {
      if (stop || !drip.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(100ms);  // the sender's pace, not a wait for the server
    }
  });
  EXPECT_TRUE(drip.closedWithin(20s));
  const auto cutAfter = Steady::now() - opened;
  stop = true;
  dripper.join();
  EXPECT_GE(cutAfter, 500ms);
  EXPECT_EQ(statusOf(drip.readReply(0ms)), 0);

  // A kept-alive connection that asks nothing more is closed too, after its reply went out whole.
  RawConn idle(port());
  ASSERT_TRUE(idle.send(head("GET", "/ping", kToken)));
  EXPECT_EQ(statusOf(idle.readReply()), 200);
  EXPECT_TRUE(idle.closedWithin(20s));

  // Headers that come in time are served.
  RawConn prompt(port());
  ASSERT_TRUE(prompt.send("GET /ping HTTP/1.1\r\n"));
  ASSERT_TRUE(prompt.send("X-TOLVO-Token: " + std::string(kToken) + "\r\n\r\n"));
  EXPECT_EQ(statusOf(prompt.readReply()), 200);
}

TEST_F(Transport, ACrowdOfSlowConnectionsDoesNotLockLaterClientsOut) {
  start({.connections = 40, .headerTimeoutMs = 120'000});
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 150; ++i) {
    crowd.push_back(std::make_unique<RawConn>(port()));
    crowd.back()->send("GET /ping HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 5; ++i) {
    auto res = ping();
    ASSERT_TRUE(res) << "client " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // The oldest of the crowd made the room; the newest are still held.
  EXPECT_TRUE(crowd.front()->closedWithin(10s));
  EXPECT_FALSE(crowd.back()->closedWithin(0ms));
}

TEST_F(Transport, NoTimeOutCutsTheReplyOfALongAction) {
  start({.headerTimeoutMs = 300, .idleTimeoutS = 1});
  std::atomic<int> status{0};
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(60);
    auto res = c.Post("/slow", httplib::Headers{{"X-TOLVO-Token", kToken}}, "{}", "application/json");
    status = res ? res->status : -1;
  });
  ASSERT_TRUE(testkit::waitFor([&] { return slowRunning.load() == 1; }));
  // Well past both time-outs, the action still runs and other clients are served meanwhile.
  const auto since = Steady::now();
  ASSERT_TRUE(testkit::waitFor([&] { return Steady::now() - since > 2500ms; }, 10s));
  auto other = ping();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(status.load(), 0);
  release.fire();
  slow.join();
  EXPECT_EQ(status.load(), 200);
}

TEST_F(Transport, TheBacklogHoldsABurstOfConnects) {
  start({}, /*serve=*/false);
  // Nothing accepts yet, so every connect that completes sits in the listen backlog.
  constexpr int kBurst = 200;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  // Within half a second, before any SYN is sent again: a full backlog drops SYNs instead.
  int done = 0;
  const auto end = Steady::now() + 500ms;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    int err = -1;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      ++done;
  }
  for (int fd : fds) close(fd);
  EXPECT_GE(done, 129);
}

TEST_F(Transport, StopFreesThePortAndEndsEveryConnection) {
  start({});
  RawConn kept(port());
  ASSERT_TRUE(kept.send(head("GET", "/ping", kToken)));
  EXPECT_EQ(statusOf(kept.readReply()), 200);
  const int was = port();
  server->stop();
  thread.join();
  EXPECT_TRUE(kept.closedWithin(10s));
  // A later start, as after a relaunch, takes the same port again.
  ControlServer next({}, kToken);
  EXPECT_TRUE(next.bind(was, 1, 0, base::systemClock()));
}

}  // namespace
}  // namespace tolvo::api
