// The real client process in a temporary HOME, on the real port (each test in its own network
// namespace as root).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/session_bus.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "kit/xvfb.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// The client binary's path is fixed at build time through TOLVO_BINARY_DIR; start() spawns only
// this executable.
std::string clientPath() {
  return TOLVO_BINARY_DIR "/tolvo-vpn";
}

class Client : public ::testing::Test {
 protected:
  testkit::TempHome home;
  // The path is relative to HOME, and its trailing slash lets callers append a file name directly,
  // as in dir + "api_token".
  const std::string dir = ".tolvo-vpn-client/";

  // Desktop settings live in a key file inside the temporary HOME.
  // Without a bus of the test's own the tray finds none, rather than the user's.
  std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus-here")};
  // Points the client at the bus the test started.
  void useSessionBus(const testkit::SessionBus& bus) {
    // This overwrites the last element of env, so the bus address must still be the last entry;
    // refuseTunRights() appends after it, and a call made after that would replace XDG_RUNTIME_DIR
    // instead.
    env.back() = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  }

  // The desktop's programs are the test's own: no notifier unless a test installs a stand-in.
  testkit::FakeBin bin;

  // The pinned core already installed, with the capabilities TUN mode needs, so that the start-up's
  // core provisioning has nothing to fetch.
  void SetUp() override {
    // With the notifier hidden, alerts can only go to standard error, which several tests read
    // back from the client's log.
    bin.hide("notify-send");
    const std::string core = fakes::installFakeXray(home.path());
    // Granting file capabilities with setcap needs root; without root the core stays without them,
    // and the tests that need them skip themselves.
    if (::geteuid() == 0) {
      auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
      ASSERT_TRUE(r.ok() && r->exitCode == 0);
    }
  }

  // The core without the capabilities TUN mode needs, and no way to grant them: no pkexec, no sudo,
  // a setcap and a password dialog that fail. The run's script folder goes to tmp in HOME.
  void refuseTunRights() {
    if (::geteuid() == 0) {
      // Removes the capabilities from the core at dir + "xray/xray", so the client finds a core
      // without TUN rights.
      ASSERT_EQ(base::runProgram({"setcap", "-r", home.file(dir + "xray/xray")})->exitCode, 0);
    }
    bin.hide("pkexec");
    bin.hide("sudo");
    bin.script("setcap", "exit 1");
    bin.script("zenity", "exit 1");
    // Writing a placeholder file creates the tmp folder, so TMPDIR names an existing directory
    // whose entries a test can list.
    home.write("tmp/.keep", "");
    env.push_back("TMPDIR=" + home.file("tmp"));
    env.push_back("XDG_RUNTIME_DIR=");
  }

  // Each start writes the child's output to a log file named by the caller, so a second client can
  // be given a log apart from the first's; EXPECT_TRUE is used because an ASSERT cannot appear in
  // a function that returns a value.
  base::Child start(const std::string& log = "client.log") {
    auto c = base::Child::spawn({.argv = {clientPath()}, .extraEnv = env, .outputPath = home.file(log)});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  // True only once the HTTP server on port 17888 answers a static asset with 200; a refused
  // connection gives an empty result and so false. Tests pass this to waitFor as the sign that
  // start-up is far enough along.
  bool serving() {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/assets/logo.png");
    return r && r->status == 200;
  }
  httplib::Result api(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", 17888);
    // pop_back drops the token file's trailing newline, so this may be called only once the file
    // exists and ends in one.
    std::string token = home.read(dir + "api_token");
    token.pop_back();
    httplib::Headers h{{"X-TOLVO-Token", token}};
    // Any method other than "GET" is sent as a POST carrying an empty JSON object.
    return method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, "{}", "application/json");
  }
  // Every file of the application folder with its bytes and modification time.
  std::map<std::string, std::pair<std::string, int64_t>> snapshot() {
    // Only the top level of the folder is walked; because a std::map is ordered, two snapshots
    // compare with == entry by entry.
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
  // The files are checked only after the server answers, since the client writes them during
  // start-up.
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  EXPECT_EQ(home.mode(".tolvo-vpn-client"), 0700u);
  for (const char* f : {"state.json.enc", "state.key", "api_token", "device_id"}) {
    EXPECT_TRUE(home.exists(dir + f)) << f;
    EXPECT_EQ(home.mode(dir + f), 0600u) << f;
  }
  // The sealed state file must begin with the 7-byte header "TOLVO1\n", which substr(0, 7) takes
  // exactly.
  EXPECT_EQ(home.read(dir + "state.json.enc").substr(0, 7), "TOLVO1\n");
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("\"running\":false"), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, StartUpReportsTheTunRightsOfTheInstalledCore) {
  // The fixture grants the core its capabilities only as root, so without root the expected status
  // could never appear.
  if (::geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] {
    if (!serving()) return false;
    auto st = api("GET", "/api/state");
    // Both the status text and the tun_caps flag must be present; the loop keeps polling because
    // the report can arrive after the server already answers.
    return st && st->body.find("\"status\":\"весь трафик: права root уже есть\"") != std::string::npos &&
           st->body.find("\"tun_caps\":true") != std::string::npos;
  }));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

// A run that had to write a password helper for sudo leaves no folder of its own in the temporary
// folder, whichever road it leaves by.
TEST_F(Client, TheRunsScriptFolderGoesWithItOnEveryExitRoad) {
  refuseTunRights();
  // Lists the entries under HOME/tmp whose names begin with "tolvo-vpn", which is where each run's
  // script folder is expected.
  auto ours = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(home.file("tmp")))
      if (e.path().filename().string().starts_with("tolvo-vpn")) out.push_back(e.path());
    return out;
  };
  // Each road is one way of ending the client, and the same checks run for every road.
  struct Road {
    const char* name;
    std::function<void(base::Child&)> leave;
  } roads[] = {
      {"quit", [&](base::Child&) { ASSERT_TRUE(api("POST", "/api/quit")); }},
      {"termination signal", [](base::Child& c) { c.signal(SIGTERM); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto c = start();
    ASSERT_TRUE(testkit::waitFor([&] {
      if (!serving()) return false;
      auto st = api("GET", "/api/state");
      // This status text shows the client has taken the password route, and so has written its
      // helper script before the folder is inspected.
      return st && st->body.find("Нужен пароль для «весь трафик»") != std::string::npos;
    }));
    const auto made = ours();
    // Exactly one folder is required: a folder left by the previous road would make the count 2 on
    // the second pass.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::exists(made[0] + "/askpass.sh"));
    road.leave(c);
    EXPECT_EQ(c.wait(10'000), 0);
    // This is checked after a zero exit code, so removing the folder is part of a clean shutdown
    // on every road.
    EXPECT_TRUE(ours().empty());
  }
}

TEST_F(Client, StartUpSwitchesTheSystemProxyOff) {
  auto gsettings = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto r = base::runProgram(args, {.extraEnv = env});
    EXPECT_TRUE(r.ok());
    // trim drops gsettings' trailing newline, so values compare as "'manual'"; a failed run yields
    // an empty string, which fails the comparisons below.
    return r.ok() ? base::trim(r->out) : std::string();
  };
  // gsettings runs with the same env the client gets, so it writes the same key file in HOME that
  // the client reads.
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
  // The snapshot is taken before any second start, so a file written or touched by a refused start
  // shows up as a difference.
  auto before = snapshot();

  // The refusal reaches the user whatever the desktop offers: through a notifier that works, else
  // on standard error.
  const std::string alert = "TOLVO-VPN уже запущен.\nОткройте окно из трея.";
  const std::string record = "-a|TOLVO-VPN|--|TOLVO-VPN|" + alert + "|";
  struct Case {
    const char* name;
    const char* notifier;  // a notify-send stand-in's last line, or none
    bool recorded;
    // Whether the second run's log must hold the alert, prefixed "TOLVO-VPN: ".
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
    // Cases run in order, and an installed script stays in place; only the first case finds
    // notify-send still hidden as SetUp left it.
    if (c.notifier)
      bin.script("notify-send",
                 "rec=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$rec\" >> '" + log + "'\n" + c.notifier);
    auto second = start("second.log");
    // The refused second start must exit with 0, unlike the start-up failures below, which exit
    // with 1.
    EXPECT_EQ(second.wait(20'000), 0);
    // The whole log is compared, so nothing besides the alert may be printed.
    EXPECT_EQ(home.read("second.log"), c.onStderr ? "TOLVO-VPN: " + alert + "\n" : "");
    EXPECT_EQ(home.read("notify.log"), c.recorded ? record + "\n" : "");
  }
  // The first client keeps writing its own log, so that file is left out on both sides.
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
  // The exit must come no sooner than 150 ms after the reply was read, so quitting is delayed
  // rather than immediate.
  EXPECT_GE(std::chrono::steady_clock::now() - replied, std::chrono::milliseconds(150));
}

TEST_F(Client, UnreadableStateLeavesEveryFileAsItWas) {
  // The header is valid but the rest cannot be unsealed, so reading the state fails.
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
  // The lock and the update folder appear on any start, so they do not count as changes.
  after.erase("instance.lock");
  after.erase("update");  // the update records' folder, made empty at every start
  EXPECT_EQ(after, before);
}

// A damaged state keeps its notice on the status line, whatever the TUN preparation finds, and
// tells it once as an alert; the preparation's own outcome goes to an alert of its own.
TEST_F(Client, ADamagedStateStaysOnTheStatusLineAndIsToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  const std::string notice = "Не удалось прочитать настройки — файлы не перезаписаны";
  home.write(dir + "state.json.enc", "TOLVO1\nnot a sealed state at all, clearly damaged", 0600);
  home.write(dir + "state.key", std::string(32, 'k'), 0600);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* outcome;  // the start of the preparation's alert
    const char* log;
  } cases[] = {
      {"the core has its capability already", [] {}, "весь трафик: права root уже есть", "granted.log"},
      {"the capability cannot be granted", [&] { refuseTunRights(); },
       "нужны права root для режима «весь трафик»", "refused.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases depend on their order: the first uses the capabilities SetUp granted, and the
    // second removes them for good.
    c.prepare();
    const std::string log = c.log;
    auto client = start(log);
    // Without a notifier alerts go to standard error.
    ASSERT_TRUE(testkit::waitFor(
        [&] {
          // The log is polled because the alerts arrive while start-up is still going on.
          const std::string out = home.read(log);
          return out.find("TOLVO-VPN: " + notice + "\n") != std::string::npos &&
                 out.find(std::string("TOLVO-VPN: ") + c.outcome) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << home.read(log);
    auto st = api("GET", "/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(nlohmann::json::parse(st->body)["status"], notice);
    const std::string out = home.read(log);
    // The first and last occurrences of the notice fall at the same place, so it appears in the
    // log exactly once.
    EXPECT_EQ(out.find(notice), out.rfind(notice));
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(10'000), 0);
  }
}

// The latency cache of the saved state fills the table of the active subscription's links at start:
// fresh entries only, a dead face included, whichever user the link has.
TEST_F(Client, TheLatencyCacheSurvivesARestart) {
  // The current wall-clock time in milliseconds, the same unit as the cache's "at" stamps.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string fast = "vless://11111111-2222-3333-4444-555555555555@a.example:443?pbk=k#fast";
  const std::string dead = "vless://11111111-2222-3333-4444-555555555555@b.example:443?pbk=k#dead";
  const std::string stale = "vless://11111111-2222-3333-4444-555555555555@c.example:443?pbk=k#stale";
  // This link has the same host and port as fast but another user id. Cache keys are
  // host|port|transport|security with no user, so it also gets 42.
  const std::string other = "vless://99999999-2222-3333-4444-555555555555@a.example:443?pbk=k#other";
  const std::string state =
      R"({"subs":[{"id":"s1","url":"","label":"L","nodes":[")" + fast + R"(",")" + dead + R"(",")" + stale +
      R"(",")" + other + R"("]}],"active_id":"s1","mode":"proxy",
      "lat_cache":{"a.example|443|tcp|reality":{"ms":42,"at":)" +
      std::to_string(now) + R"(},"b.example|443|tcp|reality":{"ms":-1,"at":)" + std::to_string(now) +
      R"(},"c.example|443|tcp|reality":{"ms":9,"at":)" + std::to_string(now - 700'000) + "}}}";
  home.write(dir + "state.json", state, 0600);
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st);
  auto j = nlohmann::json::parse(st->body);
  // The dead entry keeps its -1, while the stale link has no entry at all.
  EXPECT_EQ(j["latency_ms"], (nlohmann::json{{fast, 42}, {dead, -1}, {other, 42}})) << st->body;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, PlainStateMigratesIntoTheSealedFile) {
  // The plain file is world-readable here; after the start it must be gone and the sealed file
  // present instead.
  home.write(dir + "state.json", R"({"mode":"proxy","sysproxy":true,"auto_connect":false})", 0644);
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  EXPECT_FALSE(home.exists(dir + "state.json"));
  EXPECT_TRUE(home.exists(dir + "state.json.enc"));
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("\"mode\":\"proxy\""), std::string::npos);
  EXPECT_NE(st->body.find("\"sysproxy\":true"), std::string::npos);
  // SIGINT must end the client as cleanly as SIGTERM, with exit code 0.
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(10'000), 0);
}

TEST_F(Client, AnUnsafeFolderOrABrokenLockIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const std::string folder = home.file(".tolvo-vpn-client");
  const Case cases[] = {
      {"folder writable by others", [&] { ::chmod(folder.c_str(), 0777); }, "открыт на запись другим"},
      {"folder is a link",
       [&] {
         fs::rename(folder, folder + "-real");
         fs::create_directory_symlink(folder + "-real", folder);
       },
       "не каталог"},
      {"lock cannot be opened", [&] { fs::create_directory(folder + "/instance.lock"); }, "instance.lock"},
  };
  for (const auto& c : cases) {
    c.make();
    auto client = start("refused.log");
    // Exit code 1 marks a refused start, unlike the second-instance refusal, which exits with 0.
    EXPECT_EQ(client.wait(20'000), 1) << c.name;
    const std::string log = home.read("refused.log");
    EXPECT_NE(log.find("Не удалось запустить TOLVO-VPN: "), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << ": " << log;
    // The refusal must not be reported as a second instance.
    EXPECT_EQ(log.find("уже запущен"), std::string::npos) << c.name << ": " << log;
    // No api_token means the client stopped before writing any of its files.
    EXPECT_FALSE(home.exists(dir + "api_token")) << c.name;
    // Back to a sound folder for the next case.
    fs::remove_all(folder);
    fs::remove_all(folder + "-real");
    fs::create_directory(folder);
  }
}

TEST_F(Client, QuitAndATerminationSignalTogetherEndCleanly) {
  auto gsettings = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto r = base::runProgram(args, {.extraEnv = env});
    return r.ok() ? base::trim(r->out) : std::string();
  };
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  // The proxy mode is set after start-up, because start-up itself switches it off.
  gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
  auto r = api("POST", "/api/quit");
  ASSERT_TRUE(r);
  // The signal follows the quit reply at once, so it arrives while the delayed quit is still
  // pending.
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
  // With both the quit and the signal under way, the client still switches the system proxy back
  // off.
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
}

TEST_F(Client, WithoutATrayStartUpCompletesAndTheApiServes) {
  // Declared outside the loop so the bus, once started, outlives the client that uses it.
  std::unique_ptr<testkit::SessionBus> bus;
  struct Case {
    const char* name;
    bool withBus;
  } cases[] = {{"no session bus", false}, {"a bus without a watcher", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.withBus) {
      bus = testkit::SessionBus::start();
      ASSERT_TRUE(bus);
      useSessionBus(*bus);
    }
    auto c = start();
    ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
    ASSERT_TRUE(
        testkit::waitFor([&] { return home.read("client.log").find("tray: ") != std::string::npos; }));
    const std::string log = home.read("client.log");
    // Cuts out the first "tray: " line up to its newline; if no newline follows, find gives npos
    // and substr takes the rest of the log.
    const auto line = log.substr(log.find("tray: "), log.find('\n', log.find("tray: ")) - log.find("tray: "));
    EXPECT_TRUE(line.ends_with(" (окно остаётся основным интерфейсом)")) << line;
    auto st = api("GET", "/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(10'000), 0);
  }
}

TEST_F(Client, ShowsItsIconInARealTrayAndAnswersItsClicks) {
  auto x = testkit::XServer::start();
  if (!x) GTEST_SKIP() << "no Xvfb";
  // The bus and the panel share the config folder in HOME, so the panel's settings come from the
  // test's own HOME.
  auto bus = testkit::SessionBus::start({"XDG_CONFIG_HOME=" + home.file(".config"), "HOME=" + home.path()});
  ASSERT_TRUE(bus);
  auto panel = testkit::TrayPanel::start(home.file(".config"));
  ASSERT_TRUE(panel);
  useSessionBus(*bus);
  auto c = start();
  ASSERT_TRUE(testkit::waitFor([&] { return serving(); }));
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        return testkit::registeredTrayItems().find(
                   "'org.kde.StatusNotifierItem-tolvo-vpn/StatusNotifierItem'") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << testkit::registeredTrayItems();
  // Activate takes x and y coordinates and returns nothing, which gdbus prints as "()".
  EXPECT_EQ(
      testkit::gdbus({"call", "--session", "--dest", "org.kde.StatusNotifierItem-tolvo-vpn", "--object-path",
                      "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"}),
      "()\n");
  // Since no "tray: " line appears at all, the client has not fallen back to running without a
  // tray.
  EXPECT_EQ(home.read("client.log").find("tray: "), std::string::npos) << home.read("client.log");
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10'000), 0);
}

}  // namespace
}  // namespace tolvo
