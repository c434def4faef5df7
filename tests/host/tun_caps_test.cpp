/*
 * Tests how the xray core gets and keeps the network capabilities that TUN mode needs. This covers
 * reading them with getcap, caching the answer per core file in tunCapsReady, and granting them
 * with setcap through pkexec or sudo. It also covers the askpass helper, the startup and
 * after-update flows, and removing tolvo0 with its routing tables. CapsHost builds an app folder
 * whose core is a copy of /bin/true. Its scripted pkexec and sudo log each call, run PKEXEC_THEN
 * or SUDO_THEN, and exit with PKEXEC_RC or SUDO_RC. Tests that need the real setcap skip unless
 * they run as root.
 */
#include "host/tun_caps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "host/script_folder.h"
#include "host_fixture.h"
#include "kit/wait.h"

namespace tolvo::host {
namespace {

using testing::FakeHost;
using testing::readLines;
using testing::recorder;
using testing::StepClock;

// The capability string given to setcap; +ep sets the effective and permitted flags.
const std::string kCaps = "cap_net_admin,cap_net_raw+ep";

bool isRoot() {
  return ::geteuid() == 0;
}

// An application folder with a core executable (a copy of true), fake pkexec and sudo that record
// their calls and then run what the test puts into PKEXEC_THEN or SUDO_THEN, and a PATH that holds
// only them, the real setcap and getcap and a few tools.
struct CapsHost {
  FakeHost host;
  testkit::FakeBin bin{testing::kFakeBinDir};
  // These initializers use host.home, so host must stay declared before them.
  std::string log = host.home.file("calls.log");
  std::string appDir = host.home.file("app");
  std::string exe = coreExecutable(appDir);

  explicit CapsHost(bool withPkexec = true, bool withCore = true) {
    // PATH is narrowed to the bin folder plus the real setcap, getcap, cp, rm and cat.
    testing::onlyOnPath(bin, host.home.file("tools"), {"setcap", "getcap", "cp", "rm", "cat"});
    if (withPkexec)
      bin.script("pkexec", recorder("pkexec", log, "eval \"$PKEXEC_THEN\"\nexit ${PKEXEC_RC:-0}"));
    bin.script("sudo", recorder("sudo", log, "eval \"$SUDO_THEN\"\nexit ${SUDO_RC:-0}"));
    ::setenv("PKEXEC_THEN", "", 1);
    ::setenv("PKEXEC_RC", "0", 1);
    ::setenv("SUDO_THEN", "", 1);
    ::setenv("SUDO_RC", "0", 1);
    if (withCore) {
      std::filesystem::create_directories(appDir + "/xray");
      std::filesystem::copy_file("/bin/true", exe);
    }
  }
  ~CapsHost() {
    for (const char* v : {"PKEXEC_THEN", "PKEXEC_RC", "SUDO_THEN", "SUDO_RC"}) ::unsetenv(v);
  }
  // The designated initializers have to follow the member order of TunCapsOptions.
  TunCapsOptions opts(std::vector<std::string> setcaps, std::vector<std::string> askPass = {}) const {
    return {
        .setcapCandidates = std::move(setcaps), .askPassPrograms = std::move(askPass), .roots = host.roots};
  }
  std::string pathSetcap() const { return base::lookPath("setcap"); }
  // Runs the real setcap on the core, which needs root; callers check isRoot first.
  void grantNow() const { ASSERT_EQ(base::runProgram({"setcap", kCaps, exe})->exitCode, 0); }
};

TEST(HasNetAdminCap, CountsOnlyTheCapabilitiesAfterThePath) {
  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  FakeHost h;
  auto copy = [&](const std::string& rel, const std::string& caps) {
    std::string p = h.home.file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::copy_file("/bin/true", p);
    if (!caps.empty()) {
      EXPECT_EQ(base::runProgram({"setcap", caps, p})->exitCode, 0);
    }
    return p;
  };
  EXPECT_TRUE(hasNetAdminCap(copy("a/xray", kCaps)));
  EXPECT_FALSE(hasNetAdminCap(copy("b/xray", "")));
  // The folder name contains cap_net_admin, but only the capabilities after the path count, so
  // this file reads as lacking it.
  EXPECT_FALSE(hasNetAdminCap(copy("cap_net_admin/xray", "cap_net_bind_service+ep")));
  EXPECT_FALSE(hasNetAdminCap(h.home.file("missing")));
}

TEST(HasNetAdminCap, ReadsEitherGetcapFormatAndNeedsSuccess) {
  testkit::FakeBin bin{testing::kFakeBinDir};
  struct Case {
    std::string script;
    bool has;
  };
  // Both output forms count, with and without '=', and the name matches in either case. A non-zero
  // exit gives false even when the text matches. A line for another path does not count.
  const Case cases[] = {
      {"echo \"$1 = cap_net_admin,cap_net_raw+ep\"", true},
      {"echo \"$1 CAP_NET_ADMIN=ep\"", true},
      {"echo \"$1 cap_net_admin=ep\"; exit 1", false},
      {"echo \"/other/cap_net_admin cap_net_raw=ep\"", false},
  };
  for (const auto& c : cases) {
    bin.script("getcap", c.script);
    EXPECT_EQ(hasNetAdminCap("/opt/x/xray"), c.has) << c.script;
  }
}

TEST(TunCapsReady, AsksGetcapOnlyWhenTheCoreFileMoved) {
  FakeHost h;
  testkit::FakeBin bin{testing::kFakeBinDir};
  const std::string log = h.home.file("getcap.log");
  auto answer = [&](const std::string& caps) {
    bin.script("getcap", recorder("getcap", log, "echo \"$1 " + caps + "\""));
  };
  const std::string appDir = h.home.file("app");
  const std::string exe = coreExecutable(appDir);
  std::filesystem::create_directories(appDir + "/xray");
  std::filesystem::copy_file("/bin/true", exe);
  auto ctime = [&] {
    struct stat sb {};
    ::stat(exe.c_str(), &sb);
    return std::pair(sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec);
  };
  // A change of the file's attributes, repeated until the file system's clock shows it.
  auto touchAttributes = [&] {
    const auto before = ctime();
    ASSERT_TRUE(testkit::waitFor([&] {
      ::chmod(exe.c_str(), 0755);
      return ctime() != before;
    }));
  };

  answer("cap_net_admin,cap_net_raw=ep");
  // Three calls run getcap only once; the answer is kept while the core file is unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tunCapsReady(appDir));
  EXPECT_EQ(readLines(log).size(), 1u);

  answer("");  // the capability is gone, but nothing about the file says so yet
  // getcap now says the capability is gone, but the cached true stays until the file's status
  // changes.
  EXPECT_TRUE(tunCapsReady(appDir));
  touchAttributes();
  EXPECT_FALSE(tunCapsReady(appDir));
  EXPECT_FALSE(tunCapsReady(appDir));
  EXPECT_EQ(readLines(log).size(), 2u);

  // A new core renamed into place is another file.
  answer("cap_net_admin=ep");
  std::filesystem::copy_file("/bin/true", exe + ".new");
  std::filesystem::rename(exe + ".new", exe);
  // A file renamed into place counts as a new core, so getcap runs again, making 3 calls.
  EXPECT_TRUE(tunCapsReady(appDir));
  EXPECT_EQ(readLines(log).size(), 3u);

  std::filesystem::remove(exe);
  EXPECT_FALSE(tunCapsReady(appDir));
  EXPECT_EQ(readLines(log).size(), 3u) << "a missing core needs no getcap";
}

// A getcap that could not answer says nothing about the file: the next poll asks again, rather
// than showing the rights as missing until the core file changes.
TEST(TunCapsReady, AGetcapThatCouldNotAnswerIsNotRemembered) {
  FakeHost h;
  testkit::FakeBin bin{testing::kFakeBinDir};
  // PATH holds no real tools here, so once the script is removed, getcap is truly missing.
  testing::onlyOnPath(bin, h.home.file("tools"), {});
  const std::string appDir = h.home.file("app");
  std::filesystem::create_directories(appDir + "/xray");
  std::filesystem::copy_file("/bin/true", coreExecutable(appDir));
  struct Case {
    const char* name;
    std::string script;  // empty: no getcap on PATH
  } cases[] = {
      {"failed", "echo 'getcap: busy' >&2; exit 1"},
      {"killed", "kill -9 $$"},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin.dir() + "/getcap");
    if (!c.script.empty()) bin.script("getcap", c.script);
    // Each of the failed, killed and missing cases gives false without being cached, so the next
    // call asks again.
    EXPECT_FALSE(tunCapsReady(appDir));
    bin.script("getcap", "echo \"$1 cap_net_admin,cap_net_raw=ep\"");
    EXPECT_TRUE(tunCapsReady(appDir));
    // A real answer is remembered: gone getcap or not, the unchanged file keeps it.
    std::filesystem::remove(bin.dir() + "/getcap");
    EXPECT_TRUE(tunCapsReady(appDir));
    // A new core file, so the next case starts unknown.
    std::filesystem::copy_file("/bin/true", coreExecutable(appDir) + ".new");
    std::filesystem::rename(coreExecutable(appDir) + ".new", coreExecutable(appDir));
  }
}

TEST(EnsureTunCaps, MissingCoreAndCoreAlreadyCapable) {
  CapsHost none(true, /*withCore=*/false);
  // With no core file, nothing can be granted; the call fails with the not-downloaded message and
  // runs no prompt.
  auto st = ensureTunCaps(none.appDir, none.opts({none.pathSetcap()}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "xray ещё не скачан");
  EXPECT_FALSE(tunCapsReady(none.appDir));

  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  CapsHost h;
  h.grantNow();
  EXPECT_TRUE(ensureTunCaps(h.appDir, h.opts({h.pathSetcap()})).ok());
  EXPECT_TRUE(tunCapsReady(h.appDir));
  // A core that already has the capability needs neither pkexec nor sudo, so the log stays empty.
  EXPECT_TRUE(readLines(h.log).empty());
}

TEST(EnsureTunCaps, GrantsThroughPkexecWithTheFirstExistingCandidate) {
  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  CapsHost h;
  ::setenv("PKEXEC_THEN", "\"$@\"", 1);
  const std::string missing = h.host.home.file("none/setcap");
  // The first candidate does not exist and is skipped without a pkexec call; the second one, from
  // PATH, is used.
  ASSERT_TRUE(ensureTunCaps(h.appDir, h.opts({missing, h.pathSetcap()})).ok());
  EXPECT_EQ(readLines(h.log),
            (std::vector<std::string>{"pkexec " + h.pathSetcap() + " " + kCaps + " " + h.exe}));
  EXPECT_TRUE(tunCapsReady(h.appDir));
}

TEST(EnsureTunCaps, AFailedPkexecStillCountsWhenTheCapabilityArrived) {
  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  CapsHost h;
  ::setenv("PKEXEC_THEN", "\"$@\"", 1);
  ::setenv("PKEXEC_RC", "1", 1);
  // pkexec exits 1, but the later check finds the capability, so the call succeeds after a single
  // try.
  EXPECT_TRUE(ensureTunCaps(h.appDir, h.opts({h.pathSetcap(), h.pathSetcap()})).ok());
  EXPECT_EQ(readLines(h.log).size(), 1u);
}

TEST(EnsureTunCaps, SudoAskPassGetsTheProgramAndTheGrant) {
  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  CapsHost h(/*withPkexec=*/false);
  h.host.home.write("ssh-askpass", "#!/bin/sh\n", 0755);
  ::setenv("SUDO_THEN", "shift; \"$@\"", 1);
  ASSERT_TRUE(ensureTunCaps(h.appDir, h.opts({h.pathSetcap()}, {h.host.home.file("ssh-askpass")})).ok());
  EXPECT_EQ(readLines(h.log),
            (std::vector<std::string>{"sudo -A " + h.pathSetcap() + " " + kCaps + " " + h.exe +
                                      " ASKPASS=" + h.host.home.file("ssh-askpass")}));
}

TEST(EnsureTunCaps, EveryCancelledWayEndsInTheManualCommand) {
  CapsHost h;
  ::setenv("PKEXEC_RC", "126", 1);
  ::setenv("SUDO_RC", "1", 1);
  h.host.home.write("sbin/setcap", "", 0755);
  h.host.home.write("sbin2/setcap", "", 0755);
  const std::string a = h.host.home.file("sbin/setcap"), b = h.host.home.file("sbin2/setcap");
  // none/setcap is skipped as missing. a and b are empty executables, and bare "setcap" resolves
  // on PATH to the real one, so pkexec is tried three times and returns 126 each time.
  auto st = ensureTunCaps(h.appDir, h.opts({h.host.home.file("none/setcap"), a, b, "setcap"}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().text(),
      "нужны права root для режима «весь трафик».\nВведите пароль в окне pkexec или вручную:\n  sudo setcap "
      "cap_net_admin,cap_net_raw+ep " +
          h.exe);
  // After the pkexec tries, sudo -n runs once with the PATH setcap and fails. No askpass program
  // is given and none is found, and the error ends with the sudo setcap command to type by hand.
  EXPECT_EQ(readLines(h.log), (std::vector<std::string>{
                                  "pkexec " + a + " " + kCaps + " " + h.exe,
                                  "pkexec " + b + " " + kCaps + " " + h.exe,
                                  "pkexec " + h.pathSetcap() + " " + kCaps + " " + h.exe,
                                  "sudo -n " + h.pathSetcap() + " " + kCaps + " " + h.exe,
                              }));
}

TEST(EnsureTunCaps, AGrantThatLeavesNoCapabilityIsReported) {
  CapsHost h;
  // pkexec exits 0 but runs nothing, so the check after the grant finds no capability and names
  // the core file.
  auto st = ensureTunCaps(h.appDir, h.opts({h.pathSetcap()}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "права не применились к " + h.exe);
}

TEST(FindAskPass, KnownProgramThenZenityThenKdialog) {
  CapsHost h;
  const std::string script = h.host.home.file("tmp/tolvo-vpn/askpass.sh");
  h.host.home.write("known-askpass", "", 0755);
  // The first existing program in the given list wins, and no script is written.
  EXPECT_EQ(findAskPass({h.host.home.file("absent"), h.host.home.file("known-askpass")}, h.host.roots),
            h.host.home.file("known-askpass"));
  EXPECT_FALSE(base::pathExists(script));

  EXPECT_EQ(findAskPass({}, h.host.roots), "");  // neither zenity nor kdialog

  h.bin.script("kdialog", "exit 0");
  // With only kdialog on PATH, a script that runs kdialog is written and returned.
  EXPECT_EQ(findAskPass({}, h.host.roots), script);
  EXPECT_EQ(h.host.home.read("tmp/tolvo-vpn/askpass.sh"),
            "#!/bin/sh\nexec kdialog --password 'TOLVO-VPN: пароль sudo' 2>/dev/null\n");

  h.bin.script("zenity", "exit 0");
  // Once zenity is also present, it is preferred, and the same script is rewritten to run zenity.
  EXPECT_EQ(findAskPass({}, h.host.roots), script);
  EXPECT_EQ(h.host.home.read("tmp/tolvo-vpn/askpass.sh"),
            "#!/bin/sh\nexec zenity --password --title='TOLVO-VPN' 2>/dev/null\n");
  EXPECT_EQ(h.host.home.mode("tmp/tolvo-vpn/askpass.sh"), 0700u);
  EXPECT_EQ(h.host.home.mode("tmp/tolvo-vpn"), 0700u);

  // A folder that others could write to is passed over for a fresh private one.
  ASSERT_EQ(::chmod(h.host.home.file("tmp/tolvo-vpn").c_str(), 0777), 0);
  ASSERT_EQ(::unlink(script.c_str()), 0);
  const std::string fresh = findAskPass({}, h.host.roots);
  EXPECT_EQ(fresh.rfind(h.host.home.file("tmp/tolvo-vpn-"), 0), 0u) << fresh;
  // The home prefix and its slash are cut off because mode takes a path relative to home.
  EXPECT_EQ(h.host.home.mode(fresh.substr(h.host.home.path().size() + 1)), 0700u);
  EXPECT_FALSE(base::pathExists(script));
  // Removes the fresh tolvo-vpn-* folders that findAskPass created.
  removeFreshScriptFolders();
}

TEST(PrepareTunAtStartup, InstallsThenReportsOrGrants) {
  CapsHost h;
  std::string askedFor;
  auto failing = [&](const std::string& dir) -> base::Status {
    askedFor = dir;
    return base::Error("Не удалось скачать: сеть");
  };
  // The installer gets the app folder, and its error comes back unchanged, with no prompt run.
  auto r = prepareTunAtStartup(h.appDir, failing, h.opts({h.pathSetcap()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Не удалось скачать: сеть");
  EXPECT_EQ(askedFor, h.appDir);
  EXPECT_TRUE(readLines(h.log).empty());

  auto installed = [](const std::string&) { return base::Status{}; };
  ::setenv("PKEXEC_RC", "126", 1);
  ::setenv("SUDO_RC", "1", 1);
  // The install succeeds, but every grant is cancelled, so the error starts with the root-rights
  // message.
  r = prepareTunAtStartup(h.appDir, installed, h.opts({h.pathSetcap()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("нужны права root для режима «весь трафик».", 0), 0u);

  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  ::setenv("PKEXEC_THEN", "\"$@\"", 1);
  ::setenv("PKEXEC_RC", "0", 1);
  r = prepareTunAtStartup(h.appDir, installed, h.opts({h.pathSetcap()}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "весь трафик: права root установлены");

  const size_t calls = readLines(h.log).size();
  // A second run finds the capability already there, reports so, and adds no pkexec or sudo calls.
  r = prepareTunAtStartup(h.appDir, installed, h.opts({h.pathSetcap()}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "весь трафик: права root уже есть");
  EXPECT_EQ(readLines(h.log).size(), calls);
}

TEST(ReapplyTunCapsIfNeeded, PromptsOnlyForACoreThatLacksTheCapability) {
  CapsHost none(true, /*withCore=*/false);
  // A missing core needs no grant after an update, so the call returns ok without prompting.
  EXPECT_TRUE(reapplyTunCapsIfNeeded(none.appDir, none.opts({none.pathSetcap()})).ok());
  EXPECT_TRUE(readLines(none.log).empty());

  CapsHost h;
  ::setenv("PKEXEC_RC", "126", 1);
  ::setenv("SUDO_RC", "1", 1);
  auto st = reapplyTunCapsIfNeeded(h.appDir, h.opts({h.pathSetcap()}));
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().cause(), nullptr);
  const std::string cause = st.error().cause()->text();
  EXPECT_EQ(cause.rfind("нужны права root для режима «весь трафик».", 0), 0u);
  // The grant's error is kept as the cause and wrapped in the after-update message.
  EXPECT_EQ(st.error().text(), "после обновления xray нужны права TUN: " + cause);

  if (!isRoot()) GTEST_SKIP() << "setcap needs root";
  CapsHost ready;
  ready.grantNow();
  // A core that already has the capability gets no prompt.
  EXPECT_TRUE(reapplyTunCapsIfNeeded(ready.appDir, ready.opts({ready.pathSetcap()})).ok());
  EXPECT_TRUE(readLines(ready.log).empty());
}

// A fake ip: "route show table T" prints show-T (a missing file is a table that does not exist),
// "rule del lookup T" succeeds while rules4-T (or rules6-T) counts rules left.
struct FakeIp {
  FakeHost host;
  testkit::FakeBin bin{testing::kFakeBinDir};
  std::string log = host.home.file("ip.log");
  std::string dir = host.home.file("ipstate");

  // In the ip script, -6 switches the state file to rules6. Each rule del lowers the count and
  // exits 2 once it is 0, so a loop of deletes ends at the first failure.
  FakeIp() {
    std::filesystem::create_directories(dir);
    bin.script("ip", recorder("ip", log, R"(d=')" + dir + R"('
fam=4; [ "$1" = "-6" ] && { fam=6; shift; }
case "$1 $2 $3" in
  "route show table") [ -f "$d/show-$4" ] || { echo "Error: FIB table does not exist." >&2; exit 2; }; cat "$d/show-$4" ;;
  "rule del lookup") n=$(cat "$d/rules$fam-$4" 2>/dev/null || echo 0); [ "$n" -gt 0 ] || exit 2; echo $((n-1)) > "$d/rules$fam-$4" ;;
esac
exit 0)"));
  }
  void set(const std::string& name, const std::string& v) const { host.home.write("ipstate/" + name, v); }
};

TEST(CleanupLinuxTunIface, FlushesOnlyOurTablesAndKeepsAForeignTunnelsRules) {
  for (bool foreignTun : {false, true}) {
    FakeIp ip;
    // Table 198 routes through tolvo0, 199 through eth0, and 2022 is empty; 2021 has no show file,
    // so ip reports that it does not exist.
    ip.set("show-198", "10.0.0.0/8 dev tolvo0 scope link\n");
    ip.set("rules4-198", "1");
    ip.set("show-199", "default via 10.1.1.1 dev eth0\n");
    ip.set("rules4-199", "1");
    ip.set("show-2022", "\n");
    ip.set("rules4-2022", "5");
    if (foreignTun) ip.host.iface("tun0", "65534\n");
    StepClock clock;
    cleanupLinuxTunIface(ip.host.roots, &clock);
    // Table 198 is flushed for both families. Its one rule gives two IPv4 deletes, the second
    // failing, then one IPv6 delete that fails since rules6 is missing. Table 199 routes elsewhere
    // and is only shown.
    std::vector<std::string> want = {
        "ip link set tolvo0 down",  "ip link del tolvo0",          "ip route show table 198",
        "ip route flush table 198", "ip -6 route flush table 198", "ip rule del lookup 198",
        "ip rule del lookup 198",   "ip -6 rule del lookup 198",   "ip route show table 199",
        "ip route show table 2021", "ip route show table 2022",
    };
    // Without a foreign tun, the empty table 2022 loses its rules. Three IPv4 deletes all succeed
    // out of 5, so attempts per family stop at three. With tun0 present, the rules are kept.
    if (!foreignTun)
      want.insert(want.end(), {"ip rule del lookup 2022", "ip rule del lookup 2022",
                               "ip rule del lookup 2022", "ip -6 rule del lookup 2022"});
    EXPECT_EQ(readLines(ip.log), want) << "foreign tun: " << foreignTun;
    // Cleanup pauses once, for 50 ms, whether or not a foreign tun is present.
    EXPECT_EQ(clock.slept, (std::vector<int64_t>{50}));
  }
}

}  // namespace
}  // namespace tolvo::host
