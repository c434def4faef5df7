#include "subscription/fetch_subscription.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/state.h"
#include "fakes/fake_xray_kit.h"
#include "kit/connect_proxy.h"
#include "kit/wait.h"
#include "links/xray_core.h"
#include "service_fixture.h"
#include "subscription/device_limit.h"
#include "subscription/local_proxy.h"

namespace tolvo::subscription {
namespace {

using fakes::SubReply;

const std::string kVless = "vless://11111111-2222-3333-4444-555555555555@v.example:443?security=tls#V";
const std::string kVless2 = "vless://11111111-2222-3333-4444-555555555555@w.example:443?security=tls#W";
const std::string kHy2 = "hy2://pw@h.example:443#H";

class FetchSub : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    app = std::make_unique<app::App>();
    app->dir = app::appDir();
    app->diskWritable = true;
    opts.access = access;
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
  }
  base::Result<SubBundle> fetch(std::string_view input) { return fetchSubscription(*app, input, opts); }
  std::vector<std::string> endpointsOf(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : fake.requestsTo(path)) out.push_back(r.endpoint);
    return out;
  }

  std::unique_ptr<app::App> app;
  SubFetchOptions opts;
};

TEST_F(FetchSub, PastedTextWithoutFetching) {
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> uris;  // empty: an error is expected
    std::string err;
  } cases[] = {
      {"", {}, "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret"},
      {big, {}, "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret"},
      {"junk\nmore junk\n#tolvo-sub",
       {},
       "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret"},
      {"HTTPS://svc.test/sub/user/a",
       {},
       "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret"},
      {"http://", {}, "некорректный URL подписки"},
      {"https://localhost/sub/user/a", {}, "URL подписки: запрещённый host"},
      {"http://127.0.0.2:8088/sub/user/a", {}, "URL подписки: запрещённый host"},
      {"http://[::1]/sub/user/a", {}, "URL подписки: запрещённый host"},
      {"TOLVO-abc", {}, "нужен формат TOLVO-XXXX-…:secret"},
      {"tolvo-abc:short", {}, "неверный One-Key"},
      {"  " + kVless + "  ", {kVless}, ""},
      {"header line\n" + kVless + "\n" + kVless2, {kVless}, ""},
      {kHy2 + "\nhy2://x@h2.example:1#B", {kHy2}, ""},
      // A link whose fragment looks like a file marker is read as file text once, then as a link.
      {kVless + "#profile-title", {kVless + "#profile-title"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    auto b = fetch(c.input);
    if (c.uris.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->URIs, c.uris);
    EXPECT_EQ(b->Title, "🌐 TOLVO-VPN");
    EXPECT_EQ(b->FetchedURL, "");
  }
  // Nothing was fetched or stored.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(app::stateOnDisk(app::appDir()));
}

TEST_F(FetchSub, FileTextAndMarkersInsideTheURL) {
  fake.setSubscription("/sub/user/F1", SubReply{.body = kVless}, "sub.other.test:443");
  fake.setSubscription("/sub/user/F1", SubReply{.status = 500});
  // The marker after the URL made the old road call itself without end.
  auto b = fetch("https://sub.other.test/sub/user/F1#tolvo-sub");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kVless});
  EXPECT_EQ(b->FetchedURL, "https://sub.other.test/sub/user/F1#tolvo-sub");

  // The file's title stands in for an empty or generic one from the service.
  auto titled = fetch("#profile-title: Мой дом\nhttps://sub.other.test/sub/user/F1\n");
  ASSERT_TRUE(titled.ok()) << titled.error().text();
  EXPECT_EQ(titled->Title, "Мой дом");
  fake.setSubscription("/sub/user/F1", SubReply{.headers = {{"profile-title", "Сервис"}}, .body = kVless},
                       "sub.other.test:443");
  auto own = fetch("#profile-title: Мой дом\nhttps://sub.other.test/sub/user/F1\n");
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_EQ(own->Title, "Сервис");
}

TEST_F(FetchSub, FirstSuccessWins) {
  const std::string path = "/sub/user/R1";
  fake.setSubscription(path, SubReply{.status = 500});
  // The URL's own host answers only after the race has ended.
  fake.setSubscription(path, SubReply{.body = kHy2, .hold = true}, "sub.other.test:443");
  fake.setSubscription(path, SubReply{.body = kVless}, "192.0.2.12:8444");
  auto b = fetch("https://sub.other.test" + path);
  fake.releaseHeld();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kVless});
  EXPECT_EQ(b->FetchedURL, "https://192.0.2.12:8444" + path);
  // The https race won: no plain-http candidate was asked.
  for (const auto& e : endpointsOf(path)) EXPECT_TRUE(e.ends_with(":8444")) << e;
}

TEST_F(FetchSub, DeviceLimitEndsEverythingAtOnce) {
  const std::string path = "/sub/user/R2";
  fake.setSubscription(path, SubReply{.status = 500});
  fake.setSubscription(path, SubReply{.body = kVless, .delayMs = 4000}, "sub.other.test:443");
  fake.setSubscription(path, SubReply::refusal("device_limit", "Слотов нет"), "198.51.100.13:8444");
  auto b = fetch("https://sub.other.test" + path);
  ASSERT_FALSE(b.ok());
  const DeviceLimit* d = findDeviceLimit(b.error());
  ASSERT_NE(d, nullptr) << b.error().text();
  EXPECT_EQ(d->Msg, "Слотов нет");
  // Returned before the slower success answered, and no later race ran.
  for (const auto& e : endpointsOf(path)) {
    EXPECT_NE(e, "sub.other.test:443");
    EXPECT_TRUE(e.ends_with(":8444")) << e;
  }
}

TEST_F(FetchSub, NeverMoreThanTheLimitInFlight) {
  const std::string path = "/sub/user/R3";
  fake.setSubscription(path, SubReply{.status = 500, .delayMs = 300});
  for (size_t slots : {4u, 2u}) {
    SCOPED_TRACE(slots);
    fake.resetConcurrency();
    const size_t before = fake.requestsTo(path).size();
    opts.race.slots = slots;
    auto b = fetch("https://sub.other.test" + path);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), "ошибка HTTP 500 при загрузке подписки");
    // Every one of the twelve candidates was asked once, never more than the slots at a time.
    EXPECT_EQ(fake.requestsTo(path).size() - before, 12u);
    EXPECT_LE(fake.maxConcurrentSubs(), static_cast<int>(slots));
    EXPECT_GE(fake.maxConcurrentSubs(), 2);
  }
}

TEST_F(FetchSub, DeadlineHoldsAndStragglersOutliveTheApp) {
  const std::string path = "/x/user/R4";  // no panel forms: three candidates
  fake.setSubscription(path, SubReply{.body = kVless, .delayMs = 3000});
  opts.race.deadlineMs = 300;
  const auto start = std::chrono::steady_clock::now();
  auto b = fetch("https://sub.other.test" + path);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "не удалось загрузить подписку");
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // both direct races ended before any answer
  EXPECT_TRUE(fake.requestsTo(path).empty());

  // The App goes away while the fetches still run; they finish on their own.
  app.reset();
  joinTasks();
  // A worker that got its turn only after the deadline asks no one, so a loaded machine may see
  // fewer than three; every one that was asked answers.
  auto reqs = fake.requestsTo(path);
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_LE(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.status, 200);
}

TEST_F(FetchSub, RemembersMirrorsWithoutWritingTheState) {
  // A plain state file from an old build: read, but neither sealed nor given a key here.
  const std::string plain = base::joinPath(app::appDir(), "state.json");
  const std::string text = R"({"last_good_sub_url": "https://www.svc.test/api/user/m1",
    "sub_mirrors": ["https://sub.other.test/api/user/M1", "https://sub.other.test/api/user/other"]})";
  ASSERT_TRUE(base::writeFileAtomic(plain, text, 0600).ok());
  fake.setSubscription("/api/user/M1", SubReply{.status = 500});
  fake.setSubscription("/api/user/m1", SubReply{.status = 500});
  fake.setSubscription("/api/user/M1", SubReply{.body = kVless}, "sub.other.test:443");
  auto b = fetch("https://svc.test/api/user/M1");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->FetchedURL, "https://sub.other.test/api/user/M1");
  joinTasks();  // the losing fetches too
  EXPECT_EQ(endpointsOf("/api/user/m1"), std::vector<std::string>{"www.svc.test:443"});
  EXPECT_TRUE(fake.requestsTo("/api/user/other").empty());
  EXPECT_EQ(*base::readFile(plain), text);
  EXPECT_FALSE(base::pathExists(base::joinPath(app::appDir(), "state.json.enc")));
  EXPECT_FALSE(base::pathExists(base::joinPath(app::appDir(), "state.key")));
}

// A TCP listener on the local proxy port that is not the client's core.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base::kHttpProxyPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PlainListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string logOf(const std::string& path) {
  auto t = base::readFile(path);
  return t ? *t : std::string();
}

class ProxyRaces : public FetchSub {
 protected:
  void SetUp() override {
    FetchSub::SetUp();
    // Blocked directly: the foreign host is out of the client's reach, not the core's.
    for (auto it = opts.access.pinned.connectMap.begin(); it != opts.access.pinned.connectMap.end();)
      it = it->first.starts_with(fakes::FakeService::kForeignHost) ? opts.access.pinned.connectMap.erase(it)
                                                                   : std::next(it);
    fake.setSubscription(path, SubReply{.body = kHy2});
  }
  const std::string path = "/api/user/PX";
  const std::string url = std::string("https://") + fakes::FakeService::kForeignHost + path;
};

TEST_F(ProxyRaces, SkippedWhileTheCoreIsNotRunning) {
  auto closed = fetch(url);
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().text().find("адрес вне карты соединений"), std::string::npos)
      << closed.error().text();

  // Someone else's listener on the port gets neither the path nor the device id.
  {
    testkit::ConnectProxy other(base::kHttpProxyPort, fake.connectMap());
    auto b = fetch(url);
    ASSERT_FALSE(b.ok());
    // Still a direct race's error (which candidate fails last is a matter of timing).
    EXPECT_NE(b.error().text().find("адрес вне карты соединений"), std::string::npos) << b.error().text();
    EXPECT_TRUE(other.requests().empty());
  }
  PlainListener plain;
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(fetch(url).ok());
  EXPECT_TRUE(fake.requestsTo(path).empty());
}

TEST_F(ProxyRaces, ReadyOnlyWhenTheCoreHoldsThePort) {
  EXPECT_FALSE(localSubProxyReady(::getpid()));  // nothing listens
  testkit::ConnectProxy here(base::kHttpProxyPort, fake.connectMap());
  EXPECT_TRUE(localSubProxyReady(::getpid()));
  // A running core that is not the listener does not make the port trustworthy.
  base::SpawnOptions so;
  so.argv = {"sleep", "30"};
  auto other = base::Child::spawn(so);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(localSubProxyReady(other->pid()));
  {
    std::lock_guard lock(app->mu);
    app->proc = base::ProcessRef::of(other.value());
  }
  EXPECT_FALSE(fetch(url).ok());
  EXPECT_TRUE(here.requests().empty());
}

TEST_F(ProxyRaces, ThroughTheRunningCore) {
  const std::string exe = fakes::installFakeXray(home.path());
  fakes::FakeXrayControl control(home.file("fake-control"));
  std::string targets;
  for (const auto& [from, to] : fake.proxyMap()) targets += from + " " + to + "\n";
  control.set("targets", targets);
  const std::string cfgPath = home.file(".tolvo-vpn-client/xray.json");
  const base::Json cfg = base::Json::parse(R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}],
    "outbounds": [{"tag": "direct", "protocol": "freedom"}]
  })");
  ASSERT_TRUE(base::writeFileAtomic(cfgPath, base::dumpJSON(cfg), 0600).ok());
  base::SpawnOptions so;
  so.argv = links::xrayRunArgs(exe, cfgPath);
  so.extraEnv = links::xrayRunEnv(base::dirName(exe));
  so.outputPath = home.file(".tolvo-vpn-client/xray.log");
  auto child = base::Child::spawn(so);
  ASSERT_TRUE(child.ok()) << child.error().text();
  {
    std::lock_guard lock(app->mu);
    app->proc = base::ProcessRef::of(child.value());
    app->alive = true;
  }
  ASSERT_TRUE(testkit::waitFor([] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base::kHttpProxyPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  })) << logOf(so.outputPath);

  auto b = fetch(url);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kHy2});
  EXPECT_EQ(b->FetchedURL, url);
  auto reqs = fake.requestsTo(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].serverName, fakes::FakeService::kForeignHost);
  EXPECT_EQ(reqs[0].deviceID, deviceID());
}

}  // namespace
}  // namespace tolvo::subscription
