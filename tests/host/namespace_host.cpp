// Real processes, TUN and TAP devices, veth pairs, routes and rules. Each test runs as root in
// pid, mount and network namespaces of its own (kit/hostns-run) and skips anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "host/foreign_vpn.h"
#include "host/preflight.h"
#include "host/tun_caps.h"
#include "host_fixture.h"
#include "kit/wait.h"

namespace tolvo::host {
namespace {

namespace fs = std::filesystem;
using testing::readLines;
using testing::recorder;
using testing::StepClock;

// Skips unless TOLVO_HOSTNS is exactly "1". GTEST_SKIP returns from the enclosing function, so the
// macro must stand at the top of the test body, before anything touches the host. The do/while(0)
// lets it be used as one statement ending in a semicolon.
#define REQUIRE_OWN_NAMESPACES()                                                \
  do {                                                                          \
    const char* ns = std::getenv("TOLVO_HOSTNS");                               \
    if (!ns || std::string(ns) != "1") GTEST_SKIP() << "needs root namespaces"; \
  } while (0)

// A temporary folder whose path names no client and not this program either.
struct PlainDir {
  std::string path;
  PlainDir() {
    // mkdtemp fills the six X characters in place inside t's buffer, so the name is copied out
    // only after it succeeds.
    std::string t = "/tmp/hostns-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~PlainDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& rel) const { return path + "/" + rel; }
};

// set -e makes the first failing command fail the whole script, and its stderr goes into the
// failure message. These ASSERTs return only from this helper, so the test is marked failed but
// goes on.
void sh(const std::string& script) {
  auto r = base::runProgram({"sh", "-c", "set -e\n" + script});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exitCode, 0) << script << "\n" << r->err;
}

std::string output(const std::vector<std::string>& argv) {
  // Joins stdout and stderr, so a substring check sees text from either.
  auto r = base::runProgram(argv);
  return r.ok() ? r->out + r->err : std::string("(did not run)");
}

std::vector<std::string> interfaces() {
  // Sorted so the result can be compared with the sorted lists the tests expect.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A prefix that runs the program as uid and gid 65534 with no supplementary groups, giving
// processes of another user.
const std::vector<std::string> kOtherUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Starts a process whose first argument is argv0 and waits until it runs under that name.
base::Child started(const std::string& argv0, const std::string& program = "sleep 300",
                    const std::vector<std::string>& prefix = {}) {
  base::Child c = testing::startNamed(argv0, program, prefix);
  const std::string cmdline = "/proc/" + std::to_string(c.pid()) + "/cmdline";
  // Until bash has done its exec -a, the cmdline still begins with bash, and a scan would not see
  // argv0. So this waits until the first NUL-ended argument is argv0.
  bool named = testkit::waitFor([&] {
    auto raw = base::readFile(cmdline);
    return raw && raw->rfind(argv0 + '\0', 0) == 0;
  });
  if (!named) throw std::runtime_error(argv0 + " did not start");
  return c;
}

bool ended(base::Child& c) {
  // True only when the child exits within 5000 ms.
  return c.wait(5000).has_value();
}

TEST(HostNamespace, PreflightTakesTheNetworkOverFromForeignClients) {
  REQUIRE_OWN_NAMESPACES();
  PlainDir dir;
  // tun7, wg0 and tap3 are foreign devices, while tolvo0 and the veth pair are not. Tables 2021
  // and 2022 route through the tunnels and through lo, and 2020 only through vA. 2021 has two
  // identical rules, and 2022 has rules in both families.
  sh(R"(
ip tuntap add dev tun7 mode tun; ip link set tun7 up
ip tuntap add dev wg0 mode tun; ip link set wg0 up
ip tuntap add dev tap3 mode tap
ip tuntap add dev tolvo0 mode tun
ip link add vA type veth peer name vB; ip link set vA up; ip link set vB up
ip route add 10.7.0.0/24 dev tun7 table 2021
ip route add 10.9.0.0/24 dev lo table 2021
ip route add 10.8.0.0/24 dev wg0 table 2022
ip -6 route add 2001:db8:1::/64 dev lo table 2022
ip route add 10.20.0.0/24 dev vA table 2020
ip rule add lookup 2021; ip rule add lookup 2021; ip rule add lookup 2022
ip -6 rule add lookup 2022; ip rule add lookup 2020
)");
  // The editor below gets this file as its argument, so its arguments name sing-box, yet it must
  // survive.
  std::ofstream(dir.file("sing-box.json")) << "{}";

  base::Child happ = started("/opt/happ/bin/Happ");
  base::Child box = started("/usr/bin/sing-box");
  base::Child daemon = started("/opt/happ/bin/happd");
  base::Child editor = started("vim", "tail -f " + dir.file("sing-box.json"));
  base::Child otherBox = started("/usr/bin/sing-box", "sleep 300", kOtherUser);
  // These last two run as uid 65534, outside the test's own user.
  base::Child otherCore = started("/opt/happ/bin/core/xray", "sleep 300", kOtherUser);

  testkit::FakeBin bin{testing::kFakeBinDir};
  const std::string log = dir.file("calls.log");
  // The fake pkexec logs its arguments and then runs them, so the root script really runs here as
  // root.
  bin.script("pkexec", recorder("pkexec", log, "exec \"$@\""));
  bin.script("systemctl", recorder("systemctl", log, "exit 0"));
  int proxyOff = 0;
  StepClock clock;
  // Temp and runtime both point at dir, which is where the root script is written and later looked
  // for.
  TakeoverOptions opts{.roots = {.temp = dir.path, .runtime = dir.path},
                       .systemProxyOff = [&] { ++proxyOff; },
                       .askPassPrograms = {},
                       .clock = &clock};
  EXPECT_EQ(foreignVPNProcess(opts.roots), "Happ");

  auto st = preflightNetForConnect("tun", opts);
  ASSERT_TRUE(st.ok()) << st.error().text();

  // Every foreign tunnel and tap is gone, while our tolvo0 and the veth pair stay.
  EXPECT_EQ(interfaces(), (std::vector<std::string>{"lo", "tolvo0", "vA", "vB"}));
  const std::string rules = output({"ip", "rule"}), rules6 = output({"ip", "-6", "rule"});
  EXPECT_EQ(rules.find("lookup 2021"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(rules.find("lookup 2020"), std::string::npos) << rules;
  EXPECT_EQ(rules6.find("lookup 2022"), std::string::npos) << rules6;
  EXPECT_EQ(output({"ip", "route", "show", "table", "2021"}).find("10.9.0.0"), std::string::npos);
  EXPECT_EQ(output({"ip", "-6", "route", "show", "table", "2022"}).find("2001:db8:1::"), std::string::npos);
  EXPECT_NE(output({"ip", "route", "show", "table", "2020"}).find("10.20.0.0/24 dev vA"), std::string::npos);

  EXPECT_TRUE(ended(happ));
  EXPECT_TRUE(ended(box));
  EXPECT_TRUE(ended(otherCore));  // Happ's core of another user: only the root script stops it
  EXPECT_TRUE(daemon.running());  // left to its system service
  EXPECT_TRUE(editor.running());
  EXPECT_TRUE(otherBox.running());

  const std::string script = dir.file("tolvo-vpn/takeover-vpn.sh");
  // There is one pkexec run for the script and one stop of happd.service, so the daemon is stopped
  // through its service and not by a signal.
  EXPECT_EQ(readLines(log),
            (std::vector<std::string>{"pkexec /bin/bash " + script, "systemctl stop happd.service"}));
  EXPECT_FALSE(base::pathExists(script));
  EXPECT_EQ(proxyOff, 1);
}

TEST(HostNamespace, SignalsReachWhatRunsAClientNeverAnEditor) {
  REQUIRE_OWN_NAMESPACES();
  PlainDir dir;
  std::ofstream(dir.file("sing-box.json")) << "{}";
  fs::create_directories(dir.file("bin"));
  // A copy of sleep named mihomo. The process started from it is called worker, so only its
  // executable can mark it.
  fs::copy_file("/bin/sleep", dir.file("bin/mihomo"));

  base::Child box = started("sing-box");
  base::Child exeNamed = started("worker", dir.file("bin/mihomo") + " 300");  // known by its executable
  base::Child editor = started("vim", "tail -f " + dir.file("sing-box.json"));
  base::Child other = started("/usr/bin/nekoray", "sleep 300", kOtherUser);

  auto hits = listForeignVPNProcesses();
  // Four processes give three hits. The stop below then ends only the two owned by the test's own
  // user.
  ASSERT_EQ(hits.size(), 3u);
  stopUserForeignVPNProcesses();
  EXPECT_TRUE(ended(box));
  EXPECT_TRUE(ended(exeNamed));
  EXPECT_TRUE(editor.running());
  EXPECT_TRUE(other.running());
  EXPECT_EQ(processUID(other.pid()), 65534);
}

TEST(HostNamespace, APidReusedAfterTheScanIsNeverSignalled) {
  REQUIRE_OWN_NAMESPACES();
  base::Child box = started("/usr/bin/sing-box");
  const pid_t pid = box.pid();
  auto hits = listForeignVPNProcesses();
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].pid, pid);

  box.kill();
  ASSERT_TRUE(box.wait(5000).has_value());
  // Writing pid - 1 to ns_last_pid lets the next fork in this pid namespace get pid again. If it
  // does not, the test skips.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
  auto reborn = base::Child::spawn({.argv = {"sleep", "300"}});
  ASSERT_TRUE(reborn.ok());
  if (reborn->pid() != pid) GTEST_SKIP() << "the pid was not handed out again";

  // The hit was taken before the pid changed hands, so it no longer matches the process now at
  // that pid, and no signal is sent.
  EXPECT_FALSE(sendHitSignal(hits[0], SIGKILL));
  EXPECT_TRUE(reborn->running());
}

TEST(HostNamespace, CleanupRemovesOurInterfaceAndOnlyOurPolicyRouting) {
  REQUIRE_OWN_NAMESPACES();
  // tolvo0 has table 198 with rules in both families, and table 199 routes through vA. Table 2021
  // is filled and then emptied, and it keeps two rules. 2022 gets one rule for a table never
  // filled.
  sh(R"(
ip tuntap add dev tolvo0 mode tun; ip link set tolvo0 up
ip link add vA type veth peer name vB; ip link set vA up; ip link set vB up
ip route add 10.50.0.0/24 dev tolvo0 table 198
ip rule add lookup 198; ip -6 rule add lookup 198
ip route add 10.60.0.0/24 dev vA table 199; ip rule add lookup 199
ip route add 10.70.0.0/24 dev lo table 2021; ip route del 10.70.0.0/24 dev lo table 2021
ip rule add lookup 2021; ip rule add lookup 2021
ip rule add lookup 2022
)");
  cleanupLinuxTunIface();
  EXPECT_EQ(interfaces(), (std::vector<std::string>{"lo", "vA", "vB"}));
  const std::string rules = output({"ip", "rule"});
  EXPECT_EQ(rules.find("lookup 198"), std::string::npos) << rules;
  EXPECT_EQ(output({"ip", "-6", "rule"}).find("lookup 198"), std::string::npos);
  EXPECT_NE(rules.find("lookup 199"), std::string::npos) << rules;
  EXPECT_NE(output({"ip", "route", "show", "table", "199"}).find("10.60.0.0/24"), std::string::npos);
  // Both rules for the emptied table 2021 go, since no foreign tunnel is present.
  EXPECT_EQ(rules.find("lookup 2021"), std::string::npos) << rules;
  EXPECT_NE(rules.find("lookup 2022"), std::string::npos) << rules;  // no such table: left alone
}

TEST(HostNamespace, AnEmptyTableKeepsItsRulesWhileAForeignTunnelIsUp) {
  REQUIRE_OWN_NAMESPACES();
  // The same emptied table 2021 and its rule, but now with a foreign tun7 present.
  sh(R"(
ip tuntap add dev tun7 mode tun
ip route add 10.70.0.0/24 dev lo table 2021; ip route del 10.70.0.0/24 dev lo table 2021
ip rule add lookup 2021
)");
  cleanupLinuxTunIface();
  // With tun7 there, the rule stays, and cleanup does not remove tun7 itself.
  EXPECT_NE(output({"ip", "rule"}).find("lookup 2021"), std::string::npos);
  EXPECT_EQ(interfaces(), (std::vector<std::string>{"lo", "tun7"}));
}

TEST(HostNamespace, ConfirmTunIfaceSeesTheRealInterface) {
  REQUIRE_OWN_NAMESPACES();
  StepClock clock;
  // tolvo0 appears at the sleep that brings elapsed time to exactly 300 ms. The check after that
  // sleep finds it, so the call succeeds after three sleeps.
  clock.onSleep = [](int64_t elapsed) {
    if (elapsed == 300) sh("ip tuntap add dev tolvo0 mode tun");
  };
  EXPECT_TRUE(confirmTunIface(8000, {}, &clock).ok());
  EXPECT_EQ(clock.slept.size(), 3u);
}

}  // namespace
}  // namespace tolvo::host
