// The real client process in a temporary HOME, on the real port (each test in its own network
// namespace as root).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

std::string clientPath() {
  return TOLVO_BINARY_DIR "/tolvo-vpn";
}

class Client : public ::testing::Test {
 protected:
  testkit::TempHome home;
  const std::string dir = ".tolvo-vpn-client/";

  // Desktop settings live in a key file inside the temporary HOME.
  const std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile",
                                        "XDG_CONFIG_HOME=" + home.file(".config")};

  // The desktop's programs are the test's own: no notifier unless a test installs a stand-in.
  testkit::FakeBin bin;

  // The pinned core already installed, with the capabilities TUN mode needs, so that the start-up's
  // core provisioning has nothing to fetch.
  void SetUp() override {
    bin.hide("notify-send");
    const std::string core = fakes::installFakeXray(home.path());
    if (::geteuid() == 0) {
      auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
      ASSERT_TRUE(r.ok() && r->exitCode == 0);
    }
  }

  base::Child start(const std::string& log = "client.log") {
    auto c = base::Child::spawn({.argv = {clientPath()}, .extraEnv = env, .outputPath = home.file(log)});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  bool serving() {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/assets/logo.png");
    return r && r->status == 200;
  }
  httplib::Result api(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", 17888);
    std::string token = home.read(dir + "api_token");
    token.pop_back();
    httplib::Headers h{{"X-TOLVO-Token", token}};
    return method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, "{}", "application/json");
  }
  // Every file of the application folder with its bytes and modification time.
  std::map<std::string, std::pair<std::string, int64_t>> snapshot() {
    std::map<std::string, std::pair<std::string, int64_t>> out;
    for (auto& e : fs::directory_iterator(home.file(dir))) {
      struct stat sb {};
      ::stat(e.path().c_str(), &sb);
      out[e.path().filename()] = {home.read(dir + e.path().filename().string()),
                                  sb.st_mtim.tv_sec * 1'000'000'000LL + sb.st_mtim.tv_nsec};
    }
    return out;
  }
};

TEST_F(Client, FirstStartWritesItsFilesWithTheirModes) {
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  EXPECT_EQ(home.mode(".tolvo-vpn-client"), 0700u);
  for (const char* f : {"state.json.enc", "state.key", "api_token", "device_id"}) {
    EXPECT_TRUE(home.exists(dir + f)) << f;
    EXPECT_EQ(home.mode(dir + f), 0600u) << f;
  }
  EXPECT_EQ(home.read(dir + "state.json.enc").substr(0, 7), "TOLVO1\n");
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("\"running\":false"), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, StartUpReportsTheTunRightsOfTheInstalledCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] {
    if (!serving()) return false;
    auto st = api("GET", "/api/state");
    return st && st->body.find("\"status\":\"весь трафик: права root уже есть\"") != std::string::npos &&
           st->body.find("\"tun_caps\":true") != std::string::npos;
  }));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, StartUpSwitchesTheSystemProxyOff) {
  auto gsettings = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto r = base::runProgram(args, {.extraEnv = env});
    EXPECT_TRUE(r.ok());
    return r.ok() ? base::trim(r->out) : std::string();
  };
  gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
  ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, SecondStartChangesNothingAndLeavesTheFirstRunning) {
  auto first = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  auto before = snapshot();

  // The refusal reaches the user whatever the desktop offers: through a notifier that works, else
  // on standard error.
  const std::string alert = "TOLVO-VPN уже запущен.\nОткройте окно из трея.";
  const std::string record = "-a|TOLVO-VPN|--|TOLVO-VPN|" + alert + "|";
  struct Case {
    const char* name;
    const char* notifier;  // a notify-send stand-in's last line, or none
    bool recorded;
    bool onStderr;
  } cases[] = {
      {"no notifier", nullptr, false, true},
      {"a notifier without a session bus", "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1",
       true, true},
      {"a notifier that shows it", "exit 0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = home.file("notify.log");
    ::unlink(log.c_str());
    if (c.notifier)
      bin.script("notify-send",
                 "rec=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$rec\" >> '" + log + "'\n" + c.notifier);
    auto second = start("second.log");
    EXPECT_EQ(second.wait(20'000), 0);
    EXPECT_EQ(home.read("second.log"), c.onStderr ? "TOLVO-VPN: " + alert + "\n" : "");
    EXPECT_EQ(home.read("notify.log"), c.recorded ? record + "\n" : "");
  }
  before.erase("client.log");
  auto after = snapshot();
  after.erase("client.log");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(serving());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10'000), 0);
}

TEST_F(Client, QuitEndsTheProcessShortlyAfterItsReply) {
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  auto r = api("POST", "/api/quit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  const auto replied = std::chrono::steady_clock::now();
  EXPECT_EQ(c.wait(10'000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - replied, std::chrono::milliseconds(150));
}

TEST_F(Client, UnreadableStateLeavesEveryFileAsItWas) {
  home.write(dir + "state.json.enc", "TOLVO1\nnot a sealed state at all, clearly damaged", 0600);
  home.write(dir + "state.key", std::string(32, 'k'), 0600);
  home.write(dir + "api_token", "abcdefghijklmnopqrstuvwxyz012345\n", 0600);
  home.write(dir + "device_id", "desk-abcdefghijklmnopqrstuvwx\n", 0600);
  ::chmod(home.file(".tolvo-vpn-client").c_str(), 0700);
  auto before = snapshot();
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
  auto after = snapshot();
  after.erase("client.log");
  after.erase("instance.lock");
  EXPECT_EQ(after, before);
}

TEST_F(Client, PlainStateMigratesIntoTheSealedFile) {
  home.write(dir + "state.json", R"({"mode":"proxy","sysproxy":true,"auto_connect":false})", 0644);
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  EXPECT_FALSE(home.exists(dir + "state.json"));
  EXPECT_TRUE(home.exists(dir + "state.json.enc"));
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("\"mode\":\"proxy\""), std::string::npos);
  EXPECT_NE(st->body.find("\"sysproxy\":true"), std::string::npos);
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(10'000), 0);
}

}  // namespace
}  // namespace tolvo
