/*
 * Tests drive the control server through the fixture's loopback client and check its guard, routes
 * and bind failures. The guard checks the method before the token, so a wrong method gets 405
 * whatever token comes, and only the exact token gets 200. Paths must match exactly, the logo
 * needs no token, /api/quit keeps answering while state requests wait on the App lock, and
 * /api/update replies without waiting for its cycle. A second group binds a raw socket to show
 * that a busy port is reported apart from other bind errors.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_fixture.h"
#include "base/json.h"

namespace tolvo::api {
namespace {

// Deriving from the fixture gives each test its own server and direct use of a, ctx, quits, client
// and call.
class Api : public ::testing::Test, public ApiServerFixture {};

TEST_F(Api, GuardTable) {
  const std::string right = kToken;
  // Both differ from the right token only at its end, so a comparison that stopped at the shorter
  // length would wrongly accept them.
  const std::string prefix = right.substr(0, right.size() - 1);
  const std::string longer = right + "x";
  struct Tok {
    const char* name;
    const char* value;
  };
  const Tok tokens[] = {
      {"none", nullptr},          {"empty", ""},    {"wrong", "x"}, {"prefix", prefix.c_str()},
      {"longer", longer.c_str()}, {"right", kToken}};
  struct RouteCase {
    const char* path;
    bool postOnly;
  };
  const RouteCase routes[] = {{"/api/state", false}, {"/api/update", true}, {"/api/quit", true}};
  for (const auto& r : routes) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      for (const auto& t : tokens) {
        SCOPED_TRACE(std::string(method) + " " + r.path + " token " + t.name);
        auto res = call(method, r.path, t.value);
        ASSERT_TRUE(res);
        const bool methodOk = !r.postOnly || std::string(method) == "POST";
        const bool tokenOk = std::string(t.name) == "right";
        // Method first: a GET to /api/update with the right token still gets 405, not 200.
        if (!methodOk) {
          EXPECT_EQ(res->status, 405);
          EXPECT_EQ(res->body, "POST only\n");
        } else if (!tokenOk) {
          EXPECT_EQ(res->status, 401);
          EXPECT_EQ(res->body, "unauthorized\n");
        } else {
          EXPECT_EQ(res->status, 200);
          EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        }
      }
    }
  }
  // Only the right POST to /api/quit started the quit task.
  EXPECT_TRUE(testkit::waitFor([&] { return quits->load() == 1; }));
}

TEST_F(Api, QuitAnswersOkBeforeItsTask) {
  auto res = call("POST", "/api/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_TRUE(testkit::waitFor([&] { return quits->load() == 1; }));
}

TEST_F(Api, UpdateAnswersAtOnceAndStartsOneManualCycle) {
  auto cycles = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<base::OneShot>();
  // A cycle that has not ended yet: the reply must not wait for it.
  ctx.manualUpdate = [cycles, release] {
    ++*cycles;
    // Each cycle blocks until release fires, up to 30 s, so a reply that waited for it would time
    // out the test.
    release->waitFor(30'000);
  };
  for (bool autoUpdate : {true, false}) {
    {
      std::lock_guard lock(a.mu);
      a.state.AutoUpdate = autoUpdate;
    }
    // The update route reads no body, so a non-JSON one still gets 200.
    auto res = client->Post("/api/update", {{"X-TOLVO-Token", kToken}}, "not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body,
              std::string(R"({"auto_update":)") + (autoUpdate ? "true" : "false") +
                  R"(,"checking":true,"local_name":"2.5.115","local_version":146,"metered":false,"ok":true})"
                  "\n");
  }
  // One cycle per request, whether AutoUpdate was on or off.
  EXPECT_TRUE(testkit::waitFor([&] { return cycles->load() == 2; }));
  // Firing lets the blocked cycles end before the fixture is torn down.
  release->fire();
}

TEST_F(Api, PathsMatchExactly) {
  for (const char* path :
       {"/assets/logoXpng", "/api/state/", "/api/stat", "/api/statex", "/", "/API/STATE"}) {
    auto res = call("GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(Api, LogoNeedsNoTokenForAnyMethod) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = call(method, "/assets/logo.png", nullptr);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400");
    ASSERT_GT(res->body.size(), 24u);
    // Byte 0 of the PNG signature is not ASCII; bytes 1 to 3 spell "PNG". The IHDR chunk puts
    // width at offset 16, height at 20, both big-endian, and the colour type at 25.
    EXPECT_EQ(res->body.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(res->body.data() + at);
      return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    };
    EXPECT_EQ(be32(16), 256);  // IHDR width
    EXPECT_EQ(be32(20), 256);  // IHDR height
    EXPECT_EQ(res->body[25], 6) << "colour type RGBA";
  }
}

TEST_F(Api, QuitStillAnswersWhileTheStateWaitsOnTheLock) {
  // Holding a.mu keeps every /api/state handler blocked until the unlock below.
  std::unique_lock held(a.mu);  // as a password prompt inside a connect would
  std::vector<std::unique_ptr<httplib::Client>> waiting;
  std::vector<std::thread> stuck;
  for (int i = 0; i < 12; ++i) {  // more than any fixed pool
    waiting.push_back(std::make_unique<httplib::Client>("127.0.0.1", server->port()));
    stuck.emplace_back([&, c = waiting.back().get()] { call("GET", "/api/state", kToken, c); });
  }
  httplib::Client other("127.0.0.1", server->port());
  // A separate client, so the quit request does not queue behind the twelve stuck connections.
  auto res = call("POST", "/api/quit", kToken, &other);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Unlocking before the joins lets the stuck requests finish; joining first would deadlock.
  held.unlock();
  for (auto& t : stuck) t.join();
}

TEST_F(Api, TokenComparison) {
  EXPECT_TRUE(tokenMatches(kToken, kToken));
  // Two empty strings do not match, so an empty token never authorizes.
  EXPECT_FALSE(tokenMatches("", ""));
  // A trailing NUL makes the lengths differ, so the comparison goes by full string length, not
  // C-string length.
  EXPECT_FALSE(tokenMatches(std::string(kToken) + '\0', kToken));
}

}  // namespace
}  // namespace tolvo::api

namespace tolvo::api {
namespace {

// A plain listener on a free loopback port, as another instance would hold it.
struct Holder {
  // If socket() fails, fd is -1, bind fails and port stays 0, which the test's ASSERT_GT catches.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Holder() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Binding port 0 lets the system pick one; getsockname reads back the port it chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }
  ~Holder() { ::close(fd); }
};

TEST(ControlServerBind, APortInUseIsToldApartFromOtherFailures) {
  app::App a;
  // An empty quit callback; no request is ever served here.
  ApiContext ctx{a, "t0ken-0123456789abcdef", {}};
  struct Case {
    const char* name;
    int port;
    bool busy;         // the refusal is of kind Busy
    const char* text;  // part of the refusal's text
  };
  Holder held;
  ASSERT_GT(held.port, 0);
  std::vector<Case> cases = {{"held by another", held.port, true, "порт занят"}};
  // Only root may bind a port below 1024; for anyone else it is a refusal that waiting cannot mend.
  if (::geteuid() != 0) cases.push_back({"privileged port", 1, false, "Permission denied"});
  for (const auto& c : cases) {
    ControlServer server(buildRoutes(ctx), "t0ken-0123456789abcdef");
    // Only the port held by the Holder must be refused with kind Busy; a privileged port fails
    // with another kind.
    auto st = server.bind(c.port, 3, 0, base::systemClock());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().is(base::ErrorKind::Busy), c.busy) << c.name;
    EXPECT_NE(st.error().text().find(c.text), std::string::npos) << c.name << ": " << st.error().text();
  }
}

}  // namespace
}  // namespace tolvo::api
