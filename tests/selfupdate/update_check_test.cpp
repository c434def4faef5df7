/*
 * Tests the desktop update check: how update origins are gathered, the rollout cohort, manifest
 * parsing, and full check cycles against local TLS hosts. CycleTest sends made-up host names to
 * loopback servers through the updater's connect map and pins the test CA. It replaces process
 * exit, tunnel stop and resume, and alerts with counters, and points the executable path at a fake
 * installed build in a temporary home. Each cycle test calls checkDesktopUpdate, then checks the
 * status line, the request count per path, the installed file and the OTA records. The loop test
 * moves a manual clock instead of sleeping.
 */
#include "selfupdate/update_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include "app/lifecycle.h"
#include "base/crypto.h"
#include "base/files.h"
#include "engine/health.h"
#include "kit/release_host.h"
#include "kit/temp_home.h"
#include "kit/test_server.h"
#include "kit/wait.h"
#include "selfupdate/ota_records.h"

namespace tolvo::selfupdate {
namespace {

// Builds a subscription that has only its URL set.
app::Sub sub(const std::string& url) {
  app::Sub s;
  s.URL = url;
  return s;
}

TEST(UpdateOrigins, FromSubscriptionsThenBuiltIn) {
  // The built-ins repeat p1 and end p2 with a slash; both fold away, leaving p1 then p2.
  const std::vector<std::string> builtins{"https://p1:8444", "https://p2:8444/", "https://p1:8444"};
  // Every http or https subscription host gives its :8444 origin first. An https URL with its own
  // port other than 443 also gives itself. Hosts are lower-cased, repeats keep their first place,
  // and the built-ins follow.
  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"https://p1:8444", "https://p2:8444"}},
      {{"https://Sub.Example:8443/sub/a", "http://sub.example:8080/x"},
       {"https://sub.example:8444", "https://sub.example:8443", "https://p1:8444", "https://p2:8444"}},
      {{"http://h.example:8080/", "https://k.example/", "https://m.example:443/", "https://p1:8444/s"},
       {"https://h.example:8444", "https://k.example:8444", "https://m.example:8444", "https://p1:8444",
        "https://p2:8444"}},
      // The machine itself and its neighbourhood, and other schemes, give nothing.
      {{"https://LOCALHOST:8443/", "https://127.0.0.2:9000/", "http://[::1]/", "https://169.254.169.254/",
        "ftp://f.example/", "not a url"},
       {"https://p1:8444", "https://p2:8444"}},
  };
  for (const auto& c : cases) {
    std::vector<app::Sub> subs;
    for (const auto& u : c.urls) subs.push_back(sub(u));
    EXPECT_EQ(updateOriginsSplit(subs, builtins), c.want) << (c.urls.empty() ? "" : c.urls[0]);
  }
  // Entries are trimmed of spaces and trailing slashes, and empty or slash-only ones are dropped.
  // Case is kept, and https entries, matched in any case, are split from every other scheme.
  auto [https, other] = splitOTAOrigins({" HTTPS://a:1// ", "http://b", "", " / ", "https://c"});
  EXPECT_EQ(https, (std::vector<std::string>{"HTTPS://a:1", "https://c"}));
  EXPECT_EQ(other, (std::vector<std::string>{"http://b"}));
  base::ServiceEndpoints ep;
  // With four panels the list takes the first three and then the domain, each on port 8444.
  ep.panels = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  ep.domain = "svc.example";
  EXPECT_EQ(builtinUpdateOrigins(ep),
            (std::vector<std::string>{"https://10.0.0.1:8444", "https://10.0.0.2:8444",
                                      "https://10.0.0.3:8444", "https://svc.example:8444"}));
}

TEST(Rollout, CohortByPercentageForceCodeAndDevice) {
  // "abc": ((97*31 + 98)*31 + 99) = 96354, bucket 54.
  struct Case {
    // With bucket 54 a device is in when pct is above 54, so 55 admits and 54 does not. A pct of 0
    // or below never admits and 100 or more always does, while a matching force code admits at 0.
    int64_t pct, force;
    const char* device;
    bool in;
  } cases[] = {
      {0, 147, "abc", true},
      {0, 146, "abc", false},
      {-5, 0, "abc", false},
      {100, 0, "abc", true},
      {250, 0, "abc", true},
      {55, 0, "abc", true},
      {54, 0, "abc", false},
      // Past 2^31 the hash wraps through the mask: one bucket per device, stable across releases.
      {1, 0, "desk-zzzzzzzzzzzzzzzzzzzzzzzz", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktopInRollout(c.pct, c.force, c.device), c.in) << c.pct << c.device;
  int64_t h = 0;
  // Recomputes the masked hash the same way, so the bucket is h % 100: one above it admits and the
  // bucket itself does not.
  for (char ch : std::string("desk-zzzzzzzzzzzzzzzzzzzzzzzz")) h = (h * 31 + ch) & 0x7FFFFFFF;
  EXPECT_TRUE(desktopInRollout(h % 100 + 1, 0, "desk-zzzzzzzzzzzzzzzzzzzzzzzz"));
  EXPECT_FALSE(desktopInRollout(h % 100, 0, "desk-zzzzzzzzzzzzzzzzzzzzzzzz"));
}

TEST(Manifest, KeysAndTypes) {
  // An empty version name falls back to "v147", and a missing ota_rollout_pct stays unset rather
  // than zero. A mirror without a url becomes an empty string, and a windows block with a url of
  // the wrong type does not fail the parse.
  auto m = parseManifest(R"({"desktopVersion":147,"desktopVersionName":"","ota_force_code":1,
    "linux":{"url":" https://x/a ","sha256":"AB","format":"ELF","mirrors":[{"url":"m1","endpoint":"e"},{}]},
    "windows":{"url":5}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->displayName(), "v147");
  EXPECT_FALSE(m->OtaRolloutPct);
  ASSERT_TRUE(m->Linux);
  EXPECT_EQ(m->Linux->Mirrors, (std::vector<std::string>{"m1", ""}));
  // Rejected: a non-object, text that is not JSON, a version given as a string, and a linux entry
  // that is not an object.
  for (const char* bad : {"[]", "nope", R"({"desktopVersion":"147"})", R"({"desktopVersion":1,"linux":[]})"})
    EXPECT_FALSE(parseManifest(bad)) << bad;
}

// A client App in a temporary HOME whose update origins are loopback hosts of the test CA.
class CycleTest : public ::testing::Test {
 protected:
  testkit::TempHome home;
  testkit::TestCA ca;
  testkit::UpdateHost a{ca, {"upd.test"}};                 // answers at :8444
  testkit::UpdateHost b{ca, {"upd.test", "mirror.test"}};  // answers at :8443 and as the mirror
  testkit::TestServer plain;                               // the mirror over plain http
  std::string plainBody;                                   // what it serves at /plain; empty: 404
  app::App app;
  Updater u{app};
  std::mutex mu;
  std::vector<std::string> alerts;
  std::atomic<int> exits{0}, stops{0}, resumes{0};
  // The offered build is 200 KiB of pattern after a four-byte header; offer() puts its digest,
  // sha, in the manifest in upper case.
  const std::string payload = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              testkit::patternBody(200 * 1024);
  const std::string sha = base::sha256Hex(payload);
  std::string exe;

  void SetUp() override {
    plain.http().Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
      if (plainBody.empty())
        res.status = 404;
      else
        res.set_content(plainBody, "application/octet-stream");
    });
    plain.start();
    app.dir = home.file(".tolvo-vpn-client");
    ASSERT_TRUE(base::ensureDir(app.dir, 0700).ok());
    app.state = app::defaultState();
    app.state.Subs = {sub("https://upd.test:8443/sub/abc")};
    app.diskWritable = true;
    home.write("ca.pem", ca.certPem(), 0600);
    u.pinned.caFile = home.file("ca.pem");
    u.pinned.endpoints.domain = "svc.test";
    // panel.test points to an unused loopback port, so the built-in origin can only fail to
    // connect and every manifest comes from host b.
    u.pinned.connectMap = {{"upd.test:8444", a.loopback()},
                           {"upd.test:8443", b.loopback()},
                           {"mirror.test:443", b.loopback()},
                           {"mirror.test:80", plain.loopback()},
                           {"panel.test:8444", "127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort())}};
    u.builtinOrigins = {"https://panel.test:8444"};
    u.alert = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mu);
      alerts.push_back(title + "|" + text);
    };
    u.exitProcess = [this] { ++exits; };
    u.tunnel.stop = [this] {
      ++stops;
      app.alive = false;
    };
    u.tunnel.resume = [this] { ++resumes; };
    installOldBuild();
    exe = home.file("bin/TOLVO-VPN");
    u.executablePath = [this] { return exe; };
    u.identityPath = [this] { return exe; };
    // Host a answers 404 for its manifest, so only b, through offer(), ever offers a build.
    a.manifest(404, R"({"desktopVersion":999})");
  }
  void TearDown() override {
    // The success alert runs in a task of its own and uses this fixture.
    EXPECT_TRUE(testkit::waitFor([&] {
      std::lock_guard lock(mu);
      return std::count_if(alerts.begin(), alerts.end(), [](const std::string& s) {
               return s.find("установлено.") != std::string::npos;
             }) == exits.load();
    }));
    // Resets the shared quit flag and empties the show-window queue so the next test starts clean.
    app::quitFlag() = 0;
    app::showWindowQueue().receive(0);
  }
  // The running build: an executable that is not the offered one.
  void installOldBuild() {
    home.write("bin/TOLVO-VPN",
               std::string("\x7f"
                           "ELF",
                           4) +
                   std::string(150 * 1024, 'o'),
               0755);
  }
  // Digests in the manifest count in any case.
  static std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }
  // The format and digest carry padding and the digest is upper case, so each cycle also checks
  // that these are normalised. The mirrors are upd.test:8443/app/TOLVO-VPN, the plain http mirror
  // and a padded m1, and the asset URL comes after them.
  void offer(const std::string& extra = "", const std::string& sha256 = "") {
    b.manifest(
        200,
        R"({"desktopVersion":147,"desktopVersionName":"2.6.0")" + extra +
            R"(,"linux":{"format":" elf ","sha256":" )" + (sha256.empty() ? upper(sha) : sha256) +
            R"( ","url":"https://mirror.test/asset","mirrors":[{"url":"https://upd.test:8443/app/TOLVO-VPN"},
                        {"url":"http://mirror.test/plain"},{"url":" https://mirror.test/m1 "}]}})");
  }
  // The status line is written under app.mu, so it is read under the same lock.
  std::string status() {
    std::lock_guard lock(app.mu);
    return app.status;
  }
  std::string updates() { return app.dir + "/update"; }
};

TEST_F(CycleTest, RaceTakesTheFirstValidManifest) {
  offer();
  auto r =
      probeDesktopVersion({"https://upd.test:8444", "http://upd.test:8443", "https://upd.test:8443/"}, u);
  // Host a answers 404, so the race settles on b, with the trailing slash trimmed from its origin.
  ASSERT_TRUE(r.manifest) << (r.error ? r.error->text() : "");
  EXPECT_EQ(r.origin, "https://upd.test:8443");
  EXPECT_EQ(r.manifest->DesktopVersion, 147);

  // A desktopVersion of 0 counts as missing.
  b.manifest(200, R"({"desktopVersion":0})");
  r = probeDesktopVersionGroup({"https://upd.test:8443"}, u);
  ASSERT_FALSE(r.manifest);
  EXPECT_EQ(r.error->text(), "нет desktopVersion в манифесте");
  r = probeDesktopVersionGroup({"https://upd.test:8444"}, u);
  EXPECT_EQ(r.error->text(), "ошибка HTTP 404");
  // An empty group reports that no version.json was found.
  r = probeDesktopVersionGroup({}, u);
  EXPECT_EQ(r.error->text(), "version.json не найден");

  // A good status whose body breaks off is a failed read, named by that status.
  testkit::TestServer cut(ca.issue({.sans = {"DNS:cut.test"}}));
  cut.http().Get("/app/version.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size_t{4096}, "application/json", [](size_t off, size_t, httplib::DataSink& sink) {
          // The provider writes only the head on its first call and refuses the next, so the
          // declared 4096-byte body breaks off inside a JSON string.
          if (off > 0) return false;
          static const std::string head = R"({"desktopVersion":147,"desktopVersionName":")";
          return sink.write(head.data(), head.size());
        });
  });
  cut.start();
  u.pinned.connectMap["cut.test:8444"] = cut.loopback();
  r = probeDesktopVersionGroup({"https://cut.test:8444"}, u);
  ASSERT_FALSE(r.manifest);
  EXPECT_EQ(r.error->text(), "ошибка HTTP 200");
}

TEST_F(CycleTest, ManualCycleInstallsPastCohortAndBackoffFromTheMirror) {
  // A rollout of 0 and an active back-off would stop an automatic cycle; a manual one passes both.
  offer(R"(,"ota_rollout_pct":0)");
  b.file("/asset", payload);
  markOtaBackoff(updates(), sha);
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "Установлено 2.6.0 — перезапуск…");
  // A successful install stops the tunnel once, raises the quit flag and asks for one process
  // exit.
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(app::quitFlag().load(), 1);
  EXPECT_TRUE(home.read("bin/TOLVO-VPN") == payload);
  // Only the asset URL serves the build; the mirror repeating the primary URL is skipped.
  EXPECT_EQ(b.count("/app/TOLVO-VPN"), 1);
  // Only /asset holds the build, so each of the three mirrors fails once before it.
  EXPECT_EQ(plain.count("/plain"), 1);
  EXPECT_EQ(b.count("/m1"), 1);
  EXPECT_EQ(b.count("/asset"), 1);
  auto pending = readOtaPending(updates());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Version, 147);
  EXPECT_EQ(pending->Sha, sha);
  // The running flag is cleared once the cycle returns.
  EXPECT_EQ(app::updateRunning().load(), 0);
  ASSERT_TRUE(testkit::waitFor([&] {
    std::lock_guard lock(mu);
    return !alerts.empty();
  }));
  EXPECT_EQ(alerts[0], "TOLVO-VPN|Обновление 2.6.0 установлено.\nКлиент перезапустится через пару секунд.");
}

// The tunnel stopped for the install stays down until the process ends: the health loop, finding
// it wanted and down, leaves it alone meanwhile.
TEST_F(CycleTest, NoLoopBringsTheTunnelBackDuringTheInstall) {
  offer();
  b.file("/asset", payload);
  app.wantConnected = true;
  app.alive = true;
  std::optional<base::BootTime> reconnectedAt;
  // This hook runs while the install is in progress, so one health round runs with the tunnel
  // wanted but stopped.
  u.executablePath = [this, &reconnectedAt] {
    {
      std::lock_guard lock(app.mu);
      app.state.Subs.clear();  // a connect tried now would end at once
    }
    engine::FaceWatch w;
    (void)engine::faceWatchRound(app, w);
    // A reconnect time still at never shows that the health round did not try to bring the tunnel
    // back.
    reconnectedAt = app.lastReconnectAt.load();
    return exe;
  };
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "Установлено 2.6.0 — перезапуск…");
  ASSERT_TRUE(reconnectedAt.has_value());
  EXPECT_TRUE(reconnectedAt->isNever());
}

TEST_F(CycleTest, PrimaryThenMirrorsInOrder) {
  offer();
  b.file("/m1", payload);
  // Only /m1 holds the build: the mirror before it is tried once, and the asset URL after it is
  // never fetched.
  checkDesktopUpdate(u, true);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(b.count("/app/TOLVO-VPN"), 1);
  EXPECT_EQ(b.count("/m1"), 1);
  EXPECT_EQ(b.count("/asset"), 0);
}

// The digest from the pinned manifest proves the build, whatever road it came by.
TEST_F(CycleTest, APlainHttpMirrorIsTriedAndItsDigestDecides) {
  offer();
  // The plain mirror answers with a body of the right size but the wrong digest.
  plainBody = testkit::patternBody(200 * 1024);  // not the build: the next candidate is tried
  b.file("/m1", payload);
  checkDesktopUpdate(u, true);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(plain.count("/plain"), 1);
  EXPECT_EQ(b.count("/m1"), 1);

  // Removing the cached payload forces a fresh download, and putting the old build back makes the
  // offered build new again.
  std::remove(home.file(".tolvo-vpn-client/update/payload.bin").c_str());
  installOldBuild();
  // Now the plain mirror serves the real build; its digest matches, so m1 is not asked again.
  plainBody = payload;
  checkDesktopUpdate(u, true);
  EXPECT_EQ(exits.load(), 2);
  EXPECT_EQ(plain.count("/plain"), 2);
  EXPECT_EQ(b.count("/m1"), 1) << "the plain mirror delivered the build";
  EXPECT_TRUE(home.read("bin/TOLVO-VPN") == payload);
}

TEST_F(CycleTest, AutomaticCycleHonoursCohortBackoffAndAConnectedTunnel) {
  b.file("/asset", payload);
  offer(R"(,"desktopVersionName":"","ota_rollout_pct":0)");
  checkDesktopUpdate(u, false);
  // An empty version name leaves a double space in the status line, and a rollout of 0 keeps this
  // device out.
  EXPECT_EQ(status(), "Обновление  пока в канарейке (0%) — этот ПК вне когорты");

  offer();
  // A back-off on the offered digest stops an automatic cycle before any download.
  markOtaBackoff(updates(), sha);
  checkDesktopUpdate(u, false);
  EXPECT_EQ(status(), "Обновление отложено (прошлый сбой) — повтор позже");
  clearOtaBackoff(updates());

  // With the tunnel wanted, the build is downloaded and verified but the install waits until the
  // tunnel is disconnected.
  app.wantConnected = true;
  checkDesktopUpdate(u, false);
  EXPECT_EQ(status(), "Обновление 2.6.0 скачано — применится после отключения");
  checkDesktopUpdate(u, false);
  EXPECT_EQ(status(), "Обновление 2.6.0 скачано — применится после отключения");
  // The second cycle reuses the verified payload instead of fetching /asset again.
  EXPECT_EQ(b.count("/asset"), 1);  // the verified payload is reused
  EXPECT_EQ(exits.load(), 0);
  EXPECT_EQ(stops.load(), 0);

  // With AutoUpdate off, an automatic cycle does not install even though the tunnel is no longer
  // wanted.
  app.wantConnected = false;
  {
    std::lock_guard lock(app.mu);
    app.state.AutoUpdate = false;
  }
  checkDesktopUpdate(u, false);
  EXPECT_EQ(exits.load(), 0);
  {
    std::lock_guard lock(app.mu);
    app.state.AutoUpdate = true;
  }
  // Turning AutoUpdate back on installs the cached payload without another download.
  checkDesktopUpdate(u, false);
  EXPECT_EQ(status(), "Установлено 2.6.0 — перезапуск…");
  EXPECT_EQ(b.count("/asset"), 1);
}

TEST_F(CycleTest, FailuresAndUpToDateBuilds) {
  // Every candidate fails: one back-off, the error on the status line and in an alert.
  offer();
  // No host serves the build, so every candidate fails and a single back-off is written for the
  // offered digest.
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "Обновление: ошибка HTTP 404 при проверке обновления");
  EXPECT_TRUE(otaBackoffActive(updates(), sha));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "TOLVO-VPN|Не удалось скачать обновление:\nошибка HTTP 404 при проверке обновления");
  }

  // A payload that is no build fails the install; the tunnel comes back as it was.
  const std::string junk = testkit::patternBody(200 * 1024);
  b.file("/asset", junk);
  // The digest matches the junk, so the download passes and the failure comes at the install step.
  offer("", base::sha256Hex(junk));
  app.alive = true;
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status().rfind("Обновление: не gzip/tar: ", 0), 0u) << status();
  EXPECT_EQ(stops.load(), 1);
  // The tunnel was alive, so it is stopped once and resumed once after the failed install, and
  // ResumeAfterOTA is left off.
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(exits.load(), 0);
  {
    std::lock_guard lock(app.mu);
    EXPECT_FALSE(app.state.ResumeAfterOTA);
  }
  EXPECT_TRUE(readOtaPending(updates()));
  // The pending record stays, and the back-off names the junk digest.
  EXPECT_EQ(readOtaBackoff(updates())->Sha, base::sha256Hex(junk));

  // The installed build already is the offered one.
  home.write("bin/TOLVO-VPN", payload, 0755);
  home.write("bin/TOLVO-VPN.old", "x", 0755);
  offer();
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "Уже свежая версия · 2.5.115 (146)");
  EXPECT_FALSE(readOtaPending(updates()));
  EXPECT_FALSE(readOtaBackoff(updates()));
  EXPECT_FALSE(home.exists("bin/TOLVO-VPN.old"));

  // A manifest whose linux entry has no digest is rejected before any download.
  b.manifest(200, R"({"desktopVersion":147,"linux":{"url":"https://mirror.test/asset"}})");
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "version.json без SHA256 — обновление отклонено");
  b.manifest(200, R"({"desktopVersion":147})");
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "На сервере нет Linux-сборки");
  // While the flag shows another update running, the check only reports that and leaves the flag
  // as it was.
  app::updateRunning() = 1;
  checkDesktopUpdate(u, true);
  EXPECT_EQ(status(), "Обновление уже загружается…");
  EXPECT_EQ(app::updateRunning().load(), 1);
  app::updateRunning() = 0;
}

// The loop sleeps on app.clock, so the manual clock decides exactly when each check happens.
TEST_F(CycleTest, LoopChecksAfterEightSecondsThenEveryFifteenMinutes) {
  base::ManualClock clock;
  app.clock = &clock;
  offer(R"(,"ota_rollout_pct":0)");
  auto checks = [&] { return b.count("/app/version.json"); };
  std::jthread loop([this](std::stop_token st) { autoUpdateLoop(u, st); });
  // Waits until the loop is asleep before moving time, so no advance is missed.
  ASSERT_TRUE(testkit::waitFor([&] { return clock.sleepers() == 1; }));
  // The first check comes at 8000 ms, so at 7999 ms no manifest has been fetched yet.
  clock.advance(7'999);
  EXPECT_EQ(checks(), 0);
  clock.advance(1);
  ASSERT_TRUE(testkit::waitFor([&] { return checks() == 1 && clock.sleepers() == 1; }));
  // After that, checks come every kCheckIntervalMs: one millisecond short gives no new fetch.
  clock.advance(kCheckIntervalMs - 1);
  EXPECT_EQ(checks(), 1);
  clock.advance(1);
  ASSERT_TRUE(testkit::waitFor([&] { return checks() == 2 && clock.sleepers() == 1; }));
  // The stop request wakes the sleeping loop, and it ends without another check.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(checks(), 2);
}

}  // namespace
}  // namespace tolvo::selfupdate
