/*
 * Tests how other VPN clients are found and removed. Each command line is classified into a label
 * and an idle-daemon flag, and fake /proc and /sys/class/net trees under FakeHost roots are
 * scanned for clients and TUN interfaces, which are combined into "what holds the network". Client
 * processes of the current user are stopped with SIGTERM then SIGKILL, and a fixed root script is
 * written into a private folder and run through fake pkexec or sudo. takeoverForeignVPN chains
 * these steps and polls until the network is clear; every wait goes through a StepClock, so no
 * real time passes and the clock records each sleep.
 */
#include "host/foreign_vpn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "desktop_env.h"
#include "host/preflight.h"
#include "host/script_folder.h"
#include "host/tun_caps.h"
#include "host_fixture.h"

namespace tolvo::host {
namespace {

using testing::cmd;
using testing::FakeHost;
using testing::readLines;
using testing::recorder;
using testing::StepClock;

// Each input ends in a blank, as prepareCmdline's output does. A path containing "tolvo" is ours
// and matches nothing even when it names sing-box. "happd" is the idle daemon except under
// /opt/happ/bin/, where it is only an argument of Happ's core. "happy" shows that a longer name
// beginning with happ is not taken.
TEST(ClassifyForeignVPNCmd, FirstMatchingRowDecides) {
  struct Case {
    const char* cmd;
    const char* label;
    bool idle;
  };
  const Case cases[] = {
      {"/home/u/.config/tolvo-vpn/xray/xray ", "", false},  // our own core
      {"/opt/tolvo/sing-box ", "", false},                  // "tolvo" wins over a client name
      {"/opt/happ/bin/happd ", "Happ", true},
      {"/usr/bin/happd ", "Happ", true},
      {"/usr/libexec/runner happd ", "Happ", true},
      {"/opt/happ/bin/core/xray happd ", "Happ", false},  // " happd" under /opt/happ/bin/ is no daemon
      {"/opt/happ/bin/happ ", "Happ", false},
      {"/usr/bin/happ --minimized ", "Happ", false},
      {"/usr/local/bin/happ", "Happ", false},
      {"/usr/bin/happy ", "", false},
      {"/usr/bin/sing-box ", "sing-box", false},
      {"/opt/nekoray/nekobox ", "Nekoray", false},
      {"nekoray ", "Nekoray", false},
      {"/usr/bin/clash-meta ", "Clash", false},
      {"mihomo ", "Clash", false},
      {"/opt/clash-verge/clash-verge ", "Clash", false},
      {"/opt/v2rayn/v2rayn ", "v2ray", false},
      {"v2raya ", "v2ray", false},
      {"/usr/bin/firefox ", "", false},
  };
  for (const auto& c : cases) {
    auto got = classifyForeignVPNCmd(c.cmd);
    EXPECT_EQ(got.label, c.label) << c.cmd;
    EXPECT_EQ(got.idleDaemon, c.idle) << c.cmd;
  }
}

// Only the first NUL-separated argument is kept, lowercased and ending in a blank, so a file named
// after a client in a later argument cannot match; prepareCmdline turns "A\0B\0" into "a b ".
TEST(ClassifyForeignVPNCmd, LooksOnlyAtTheProgramNotLaterArguments) {
  struct Case {
    std::string raw;
    std::string program;
  };
  const Case cases[] = {
      {cmd({"vim", "/home/u/sing-box.json"}), "vim "},
      {cmd({"/usr/bin/Sing-Box", "run", "-c", "x.json"}), "/usr/bin/sing-box "},
      {cmd({"/usr/bin/happ"}), "/usr/bin/happ "},
      {"happd --daemon", "happd --daemon"},  // a rewritten title without NULs stays whole
  };
  for (const auto& c : cases) EXPECT_EQ(programOfCmdline(c.raw), c.program);
  EXPECT_EQ(classifyForeignVPNCmd(programOfCmdline(cmd({"vim", "/home/u/sing-box.json"}))).label, "");
  EXPECT_EQ(classifyForeignVPNCmd(programOfCmdline(cmd({"/usr/bin/happ"}))).label, "Happ");
  EXPECT_EQ(prepareCmdline(cmd({"A", "B"})), "a b ");
}

// PID 1, "self", "07", the empty cmdline and the missing cmdline are all skipped. The root-owned
// happd is still listed, so the scan does not filter by user. Results come in byte order of the
// folder names: "10" < "15" < "9".
TEST(ForeignVPNScan, ListsClientsInByteOrderAndSkipsOursPidOneAndEditors) {
  FakeHost h;
  const int me = static_cast<int>(::getuid());
  h.process(1, cmd({"/usr/bin/sing-box", "run"}), me);
  h.process(10, cmd({"/usr/bin/sing-box", "run"}), me);
  h.process(9, cmd({"/opt/happ/bin/Happ"}), me);
  h.process(12, "", me);  // a kernel thread
  h.process(13, cmd({"/home/u/.config/tolvo-vpn/xray/xray", "run"}), me);
  h.process(14, cmd({"vim", "/home/u/sing-box.json"}), me);
  h.process(15, cmd({"/opt/happ/bin/happd"}), 0);
  h.home.write("proc/07/cmdline", cmd({"/usr/bin/sing-box"}));
  h.home.write("proc/self/cmdline", cmd({"/usr/bin/sing-box"}));
  h.home.write("proc/16/status", "Uid:\t0\n");  // no cmdline

  auto hits = listForeignVPNProcesses(h.roots);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].pid, 10);
  EXPECT_EQ(hits[0].label, "sing-box");
  EXPECT_EQ(hits[1].pid, 15);
  EXPECT_TRUE(hits[1].idleDaemon);
  EXPECT_EQ(hits[2].pid, 9);
  EXPECT_EQ(hits[2].label, "Happ");
  EXPECT_FALSE(hits[2].idleDaemon);

  HostRoots gone = h.roots;
  gone.proc = h.home.file("missing");
  // A proc root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(listForeignVPNProcesses(gone).empty());
}

// A name starting with tun or tap (tap1, tunnel9) or a trimmed type of 65534 (wg0) counts, except
// for tolvo0; the result is sorted by name.
TEST(ForeignVPNScan, TunInterfacesByTypeOrName) {
  FakeHost h;
  h.iface("lo", "772\n");
  h.iface("tolvo0", "65534\n");
  h.iface("eth0", "1\n");
  h.iface("tun5", std::nullopt);  // unreadable type: never foreign
  h.iface("tap1", "1\n");
  h.iface("wg0", " 65534 \n");
  h.iface("tunnel9", "1\n");
  EXPECT_EQ(foreignTunNames(h.roots), (std::vector<std::string>{"tap1", "tunnel9", "wg0"}));
  HostRoots gone = h.roots;
  gone.sysNet = h.home.file("missing");
  EXPECT_TRUE(foreignTunNames(gone).empty());
}

// A TUN interface is named only while no active client runs; once mihomo runs its label wins, and
// the conflict stays after the interface is gone.
TEST(ForeignVPNScan, WhatHoldsTheNetwork) {
  FakeHost h;
  h.process(20, cmd({"/opt/happ/bin/happd"}), 0);
  EXPECT_EQ(foreignVPNProcess(h.roots), "");  // the idle daemon alone holds nothing
  EXPECT_FALSE(foreignConflict(h.roots));
  h.iface("tun0", "65534\n");
  EXPECT_EQ(foreignVPNProcess(h.roots), "tun0");
  EXPECT_TRUE(foreignConflict(h.roots));
  h.process(30, cmd({"/usr/bin/mihomo"}), 0);
  EXPECT_EQ(foreignVPNProcess(h.roots), "Clash");
  h.dropIface("tun0");
  EXPECT_TRUE(foreignConflict(h.roots));
}

// Only a line beginning with "Uid:" counts. Its first field must be a number, and the first such
// line wins: 44 gives 77, ignoring "Uid:" inside the Name value and the later 88. A missing file,
// line or number gives -1.
TEST(ForeignVPNScan, ProcessUID) {
  FakeHost h;
  h.process(40, cmd({"x"}), 1234);
  h.home.write("proc/41/status", "Name:\tx\nGid:\t5\n");
  h.home.write("proc/42/status", "Uid:\n");
  h.home.write("proc/43/status", "Uid:\tabc\t1\n");
  h.home.write("proc/44/status", "Name:\tUid: 7\nUid: 77 0 0 0\nUid:\t88\n");
  EXPECT_EQ(processUID(40, h.roots), 1234);
  EXPECT_EQ(processUID(41, h.roots), -1);
  EXPECT_EQ(processUID(42, h.roots), -1);
  EXPECT_EQ(processUID(43, h.roots), -1);
  EXPECT_EQ(processUID(44, h.roots), 77);
  EXPECT_EQ(processUID(45, h.roots), -1);
}

// Our own core gives TOLVO, anything naming happ gives Happ (even a helper), any other xray gives
// a fixed text, and an unknown, empty or absent process gives nothing.
TEST(ForeignVPNScan, ProcessVPNHint) {
  FakeHost h;
  h.process(50, cmd({"/home/u/.config/tolvo-vpn/xray/xray", "run"}), 0);
  h.process(51, cmd({"/opt/happ/bin/happd"}), 0);
  h.process(52, cmd({"/usr/lib/happ-helper"}), 0);
  h.process(53, cmd({"/usr/local/bin/xray", "run"}), 0);
  h.process(54, cmd({"nginx", "-g", "daemon off;"}), 0);
  h.process(55, "", 0);
  EXPECT_EQ(processVPNHint(50, h.roots), "TOLVO");
  EXPECT_EQ(processVPNHint(51, h.roots), "Happ");
  EXPECT_EQ(processVPNHint(52, h.roots), "Happ");
  EXPECT_EQ(processVPNHint(53, h.roots), "другой xray");
  EXPECT_EQ(processVPNHint(54, h.roots), "");
  EXPECT_EQ(processVPNHint(55, h.roots), "");
  EXPECT_EQ(processVPNHint(56, h.roots), "");
}

// One recorded signal call; the defaulted equality lets whole sequences be compared.
struct Sent {
  int pid;
  int sig;
  bool operator==(const Sent&) const = default;
};

// Only 60 and 63 are signalled: 61 belongs to another user and 62 is the idle daemon. Each of the
// two gets SIGTERM then SIGKILL, and the clock records two 50 ms waits.
TEST(StopUserForeignVPN, SignalsOnlyOurOwnClientsTermThenKill) {
  FakeHost h;
  const int me = static_cast<int>(::getuid());
  h.process(60, cmd({"/usr/bin/sing-box"}), me);
  h.process(61, cmd({"/usr/bin/sing-box"}), me + 1);
  h.process(62, cmd({"/opt/happ/bin/happd"}), me);
  h.process(63, cmd({"/usr/bin/nekoray"}), me);
  std::vector<Sent> sent;
  StepClock clock;
  stopUserForeignVPNProcesses({.roots = h.roots,
                               .sendSignal =
                                   [&](const foreignVPNHit& hit, int sig) {
                                     sent.push_back({hit.pid, sig});
                                     return true;
                                   },
                               .clock = &clock});
  EXPECT_EQ(sent, (std::vector<Sent>{{60, SIGTERM}, {60, SIGKILL}, {63, SIGTERM}, {63, SIGKILL}}));
  EXPECT_EQ(clock.slept, (std::vector<int64_t>{50, 50}));
}

TEST(StopUserForeignVPN, TheDefaultSenderNeverSignalsByPid) {
  // A fake tree's pid may well be a real process here; the handle of a plain folder signals nothing.
  FakeHost h;
  // The fake process carries this test's own pid, which is what makes signalling by pid observable
  // here.
  h.process(static_cast<int>(::getpid()), cmd({"/usr/bin/sing-box"}), static_cast<int>(::getuid()));
  auto hits = listForeignVPNProcesses(h.roots);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(sendHitSignal(hits[0], 0));
  // Sent by pid, this SIGKILL would end the test program itself.
  stopUserForeignVPNProcesses({.roots = h.roots});
}

// The takeover script as it must reach root, byte for byte.
std::string expectedScript() {
  const std::vector<std::string> lines = {
      "#!/bin/bash",
      "# TOLVO: release Happ / foreign TUN so our client can own the route.",
      "systemctl stop happd.service >/dev/null 2>&1 || true",
      "pkill -f '/opt/happ/bin/tun/sing-box' >/dev/null 2>&1 || true",
      "pkill -f '/opt/happ/bin/core/xray' >/dev/null 2>&1 || true",
      "pkill -f '/opt/happ/bin/Happ' >/dev/null 2>&1 || true",
      "for iface in /sys/class/net/*; do",
      "  name=$(basename \"$iface\")",
      "  case \"$name\" in",
      "    lo|tolvo0) continue ;;",
      "    tun*|tap*)",
      "      ip link set \"$name\" down >/dev/null 2>&1 || true",
      "      ip link delete \"$name\" >/dev/null 2>&1 || true",
      "      ;;",
      "  esac",
      "  # Linux TUN type 65534",
      "  if [ -f \"$iface/type\" ]; then",
      "    typ=$(cat \"$iface/type\" 2>/dev/null || true)",
      "    if [ \"$typ\" = \"65534\" ] && [ \"$name\" != \"tolvo0\" ]; then",
      "      ip link set \"$name\" down >/dev/null 2>&1 || true",
      "      ip link delete \"$name\" >/dev/null 2>&1 || true",
      "    fi",
      "  fi",
      "done",
      "for t in 2022 2021; do",
      "  ip route flush table \"$t\" >/dev/null 2>&1 || true",
      "  ip -6 route flush table \"$t\" >/dev/null 2>&1 || true",
      "  for _ in 1 2 3 4 5; do",
      "    ip rule del lookup \"$t\" >/dev/null 2>&1 || break",
      "  done",
      "  for _ in 1 2 3 4 5; do",
      "    ip -6 rule del lookup \"$t\" >/dev/null 2>&1 || break",
      "  done",
      "done",
      "exit 0",
  };
  // Each line ends in a newline, the last one included; the test also pins kTakeoverScript at 1162
  // bytes.
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Fake pkexec and sudo that record their calls, keep a copy of the script they were handed and
// its mode, then end with the status that the test puts into the environment.
struct RootFakes {
  FakeHost host;
  testkit::FakeBin bin{testing::kFakeBinDir};
  std::string log = host.home.file("calls.log");
  std::string seen = host.home.file("seen-script");

  explicit RootFakes(bool withPkexec = true) {
    testing::onlyOnPath(bin, host.home.file("tools"), {"cp", "stat", "rm", "ss"});
    // Takes the last argument as the script path, then copies the script to seen and its octal
    // mode to seen.mode, so tests can inspect it after the code has deleted it.
    const std::string keep = "script=\"\"; for a in \"$@\"; do script=\"$a\"; done\ncp \"$script\" '" + seen +
                             "'\nstat -c %a \"$script\" > '" + seen + ".mode'\n";
    // pkexec also evaluates PKEXEC_THEN, letting a test change the fake host as a root run would;
    // the constructor sets every variable to a neutral default.
    if (withPkexec)
      bin.script("pkexec", recorder("pkexec", log, keep + "eval \"$PKEXEC_THEN\"\nexit ${PKEXEC_RC:-0}"));
    bin.script("sudo", recorder("sudo", log, keep + "exit ${SUDO_RC:-0}"));
    ::setenv("PKEXEC_RC", "0", 1);
    ::setenv("SUDO_RC", "0", 1);
    ::setenv("PKEXEC_THEN", "", 1);
  }
  // Unsets the variables, so a status set by one test cannot leak into the next.
  ~RootFakes() {
    ::unsetenv("PKEXEC_RC");
    ::unsetenv("SUDO_RC");
    ::unsetenv("PKEXEC_THEN");
  }
  // The path at which the script should appear: takeover-vpn.sh in the runtime script folder of
  // the fake roots.
  std::string script() const { return base::joinPath(runtimeScriptFolder(host.roots), "takeover-vpn.sh"); }
  TakeoverOptions opts(StepClock* clock, std::vector<std::string> askPass = {}) const {
    return {.roots = host.roots, .askPassPrograms = std::move(askPass), .clock = clock};
  }
};

// One call, "pkexec /bin/bash <script>". The copy taken during the run equals expectedScript with
// mode 700, and afterwards the script is gone while its folder stays at 0700.
TEST(StopForeignVPNElevated, RunsTheFixedScriptThroughPkexecAndRemovesIt) {
  RootFakes f;
  StepClock clock;
  auto st = stopForeignVPNElevated(f.opts(&clock));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(readLines(f.log), (std::vector<std::string>{"pkexec /bin/bash " + f.script()}));
  EXPECT_EQ(kTakeoverScript.size(), 1162u);
  EXPECT_EQ(f.host.home.read("seen-script"), expectedScript());
  EXPECT_EQ(f.host.home.read("seen-script.mode"), "700\n");
  EXPECT_FALSE(base::pathExists(f.script()));
  EXPECT_EQ(f.host.home.mode("tmp/tolvo-vpn"), 0700u);
}

// With no pkexec and a failing sudo, sudo -A is tried with the askpass program that exists (the
// missing one is skipped), then sudo -n; the script is removed even though both fail.
TEST(StopForeignVPNElevated, FallsBackToSudoAskPassThenSudoN) {
  RootFakes f(/*withPkexec=*/false);
  f.host.home.write("askpass-gui", "#!/bin/sh\n", 0755);
  f.host.iface("tun0", "65534\n");
  ::setenv("SUDO_RC", "1", 1);
  StepClock clock;
  auto st =
      stopForeignVPNElevated(f.opts(&clock, {f.host.home.file("no-such"), f.host.home.file("askpass-gui")}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "нужен пароль root (pkexec/sudo)");
  EXPECT_EQ(readLines(f.log),
            (std::vector<std::string>{
                "sudo -A /bin/bash " + f.script() + " ASKPASS=" + f.host.home.file("askpass-gui"),
                "sudo -n /bin/bash " + f.script(),
            }));
  EXPECT_FALSE(base::pathExists(f.script()));
}

// pkexec exits with 126, but its PKEXEC_THEN removed tun0, so the check after the run finds
// nothing holding the network and the call succeeds.
TEST(StopForeignVPNElevated, ACancelledPromptCountsWhenTheNetworkIsClearAnyway) {
  RootFakes f;
  f.host.iface("tun0", "65534\n");
  ::setenv("PKEXEC_RC", "126", 1);
  ::setenv("PKEXEC_THEN", ("rm -rf '" + f.host.home.file("net/tun0") + "'").c_str(), 1);
  StepClock clock;
  EXPECT_TRUE(stopForeignVPNElevated(f.opts(&clock)).ok());
  EXPECT_EQ(readLines(f.log).size(), 1u);  // sudo was never needed
}

TEST(ScriptFolder, TheUsersRuntimeFolderElseAFreshFolderNoOtherUserCanTakeFirst) {
  FakeHost h;
  test::ScopedEnv env;
  // Writing .keep creates the run folder, and 0700 then makes it private so it is accepted as the
  // runtime folder.
  h.home.write("run/.keep", "");
  ::chmod(h.home.file("run").c_str(), 0700);

  HostRoots given = h.roots;
  given.runtime = h.home.file("run");
  EXPECT_EQ(runtimeScriptFolder(given), h.home.file("run/tolvo-vpn"));

  HostRoots fromEnv = h.roots;
  fromEnv.runtime.clear();
  env.set("XDG_RUNTIME_DIR", h.home.file("run"));
  EXPECT_EQ(runtimeScriptFolder(fromEnv), h.home.file("run/tolvo-vpn"));
  // The folder comes from roots.runtime when set, else from XDG_RUNTIME_DIR, and
  // ensureScriptFolder creates it with mode 0700.
  auto inRuntime = ensureScriptFolder(fromEnv);
  ASSERT_TRUE(inRuntime.ok()) << inRuntime.error().text();
  EXPECT_EQ(*inRuntime, h.home.file("run/tolvo-vpn"));
  EXPECT_EQ(h.home.mode("run/tolvo-vpn"), 0700u);

  // Without a runtime folder, a folder of the fixed name that someone else made first is no
  // obstacle: this process makes its own.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(runtimeScriptFolder(fromEnv), "");
  // An open 0777 folder with a script already in it stands at the fixed name under tmp.
  h.home.write("tmp/tolvo-vpn/takeover-vpn.sh", "#!/bin/sh\necho planted\n", 0777);
  ::chmod(h.home.file("tmp/tolvo-vpn").c_str(), 0777);
  auto fresh = ensureScriptFolder(fromEnv);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  // A fresh folder is named tmp/tolvo-vpn- followed by a suffix, so it never reuses the planted
  // one.
  EXPECT_EQ(fresh->rfind(h.home.file("tmp/tolvo-vpn-"), 0), 0u) << *fresh;
  struct stat sb {};
  // lstat is used, so a link at this name would fail the mode check instead of reporting its
  // target's mode.
  ASSERT_EQ(::lstat(fresh->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  EXPECT_EQ(freshScriptFolder(fromEnv), *fresh) << "one folder for the life of the process";

  // The exit road takes it away with what it holds; the planted folder is not ours to touch.
  ASSERT_TRUE(writeFreshScript(*fresh, "askpass.sh", "#!/bin/sh\n").ok());
  removeFreshScriptFolders();
  EXPECT_FALSE(base::pathExists(*fresh));
  EXPECT_TRUE(h.home.exists("tmp/tolvo-vpn/takeover-vpn.sh"));
}

// A runtime folder that is not ours (inherited through su) or a script folder in it that is not
// private: the work goes on from a fresh private folder, and nothing is written where it may not be.
TEST(ScriptFolder, AnUnusableRuntimeFolderFallsBackToAFreshOne) {
  FakeHost h;
  struct Case {
    const char* name;
    std::function<void(const std::string& run)> spoil;
  } cases[] = {
      {"runtime folder open to others", [](const std::string& run) { ::chmod(run.c_str(), 0777); }},
      {"script folder open to others",
       [](const std::string& run) { ASSERT_EQ(::mkdir((run + "/tolvo-vpn").c_str(), 0755), 0); }},
      {"script folder is a link",
       [&](const std::string& run) {
         h.home.write("elsewhere/.keep", "");
         ASSERT_EQ(::symlink(h.home.file("elsewhere").c_str(), (run + "/tolvo-vpn").c_str()), 0);
       }},
      {"runtime folder of another user",
       [](const std::string& run) {
         // Only root can hand the folder to another uid; other users skip this row.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
         }
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "runtime folder of another user" && ::geteuid() != 0) continue;
    HostRoots roots = h.roots;
    // Each row gets its own runtime folder (run0, run1, …), so one row's damage cannot affect the
    // next.
    roots.runtime = h.home.file("run" + std::to_string(n++));
    ASSERT_EQ(::mkdir(roots.runtime.c_str(), 0700), 0);
    c.spoil(roots.runtime);
    auto folder = ensureScriptFolder(roots);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_EQ(folder->rfind(h.home.file("tmp/tolvo-vpn-"), 0), 0u) << *folder;
    // The fresh folder must be private, checked through its path relative to the temporary home.
    EXPECT_EQ(h.home.mode(folder->substr(h.home.path().size() + 1)), 0700u);
  }
  // The link row must not have written through the link into its target.
  EXPECT_FALSE(h.home.exists("elsewhere/takeover-vpn.sh"));
  removeFreshScriptFolders();
}

TEST(StopForeignVPNElevated, RunsNothingFromAFolderThatIsNotPrivate) {
  RootFakes f;
  StepClock clock;
  const std::string folder = runtimeScriptFolder(f.host.roots);
  auto attempt = [&] { return stopForeignVPNElevated(f.opts(&clock)); };
  // Returns the last word of the single logged call, which is the script path, or "?" unless there
  // was exactly one call; it clears the log for the next attempt.
  auto ranFrom = [&] {
    auto calls = readLines(f.log);
    std::remove(f.log.c_str());
    return calls.size() == 1 ? calls[0].substr(calls[0].rfind(' ') + 1) : std::string("?");
  };

  // An open 0755 script folder is refused; the script runs from a fresh folder, and nothing is
  // written into the open one.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(attempt().ok());
  const std::string fresh = base::dirName(ranFrom());
  EXPECT_EQ(fresh.rfind(f.host.home.file("tmp/tolvo-vpn-"), 0), 0u) << fresh;
  EXPECT_FALSE(base::pathExists(folder + "/takeover-vpn.sh"));
  ASSERT_EQ(::rmdir(folder.c_str()), 0);

  f.host.home.write("elsewhere/.keep", "");
  // A link at the folder's name is also refused, and the same fresh folder is reused because there
  // is one per process.
  ASSERT_EQ(::symlink(f.host.home.file("elsewhere").c_str(), folder.c_str()), 0);
  ASSERT_TRUE(attempt().ok());
  EXPECT_EQ(base::dirName(ranFrom()), fresh);
  EXPECT_FALSE(base::pathExists(f.host.home.file("elsewhere/takeover-vpn.sh")));
  ASSERT_EQ(::unlink(folder.c_str()), 0);

  // Neither folder can be had: nothing runs at all.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // With the script folder unusable and the temp root missing, the error names the temp root and
  // neither pkexec nor sudo is called.
  TakeoverOptions nowhere = f.opts(&clock);
  nowhere.roots.temp = f.host.home.file("no-such-tmp");
  auto none = stopForeignVPNElevated(nowhere);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "нет папки для скриптов root: " + f.host.home.file("no-such-tmp"));
  EXPECT_TRUE(readLines(f.log).empty());
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
}

TEST(StopForeignVPNElevated, APlantedLinkIsReplacedNotWrittenThrough) {
  RootFakes f;
  StepClock clock;
  ASSERT_TRUE(ensureScriptFolder(f.host.roots).ok());
  f.host.home.write("victim", "keep me");
  // The script's name is taken over by a link to victim; the link must be replaced, the victim
  // left unchanged, and the real script still delivered.
  ASSERT_EQ(::symlink(f.host.home.file("victim").c_str(), f.script().c_str()), 0);
  ASSERT_TRUE(stopForeignVPNElevated(f.opts(&clock)).ok());
  EXPECT_EQ(f.host.home.read("victim"), "keep me");
  EXPECT_EQ(f.host.home.read("seen-script"), expectedScript());
  EXPECT_FALSE(base::pathExists(f.script()));
}

// This user's idle daemon alone is no conflict, so the system proxy is not touched and no root run
// happens.
TEST(TakeoverForeignVPN, NothingForeignChangesNothing) {
  RootFakes f;
  StepClock clock;
  int proxyOff = 0;
  auto o = f.opts(&clock);
  o.systemProxyOff = [&] { ++proxyOff; };
  f.host.process(70, cmd({"/opt/happ/bin/happd"}), static_cast<int>(::getuid()));
  EXPECT_TRUE(takeoverForeignVPN(o).ok());
  EXPECT_EQ(proxyOff, 0);
  EXPECT_TRUE(readLines(f.log).empty());
}

// Whether the holder is a bare tun0 or another user's sing-box, a failed root run gives an error
// that begins with that name. The system proxy is switched off once before the attempt.
TEST(TakeoverForeignVPN, AFailedRootRunNamesWhatHoldsTheNetwork) {
  struct Case {
    bool client;
    std::string who;
  };
  for (const Case& c : {Case{false, "tun0"}, Case{true, "sing-box"}}) {
    RootFakes f(/*withPkexec=*/false);
    ::setenv("SUDO_RC", "1", 1);
    f.host.iface("tun0", "65534\n");
    if (c.client) f.host.process(71, cmd({"/usr/bin/sing-box"}), static_cast<int>(::getuid()) + 1);
    StepClock clock;
    int proxyOff = 0;
    auto o = f.opts(&clock);
    o.systemProxyOff = [&] { ++proxyOff; };
    auto st = takeoverForeignVPN(o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              c.who +
                  " всё ещё держит сеть.\n\nTOLVO может перехватить соединение — нужен пароль "
                  "root (окно pkexec).\nИли вручную: sudo systemctl stop happd\n\nнужен пароль "
                  "root (pkexec/sudo)");
    EXPECT_EQ(proxyOff, 1);
  }
}

// pkexec succeeds but leaves tun0 in place, so the polling runs until the 8 s limit on the step
// clock and ends in an error naming the interface.
TEST(TakeoverForeignVPN, ATunnelThatSurvivesEightSecondsIsAnError) {
  RootFakes f;
  f.host.iface("tun0", "65534\n");
  StepClock clock;
  auto st = takeoverForeignVPN(f.opts(&clock));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "не удалось снять чужой туннель tun0.\nsudo systemctl stop happd && sudo ip link delete tun0");
  ASSERT_FALSE(clock.slept.empty());
  EXPECT_EQ(clock.slept.front(), 200);
  EXPECT_EQ(clock.slept.size(), 40u);  // every 200 ms for 8 s
}

TEST(TakeoverForeignVPN, SucceedsOnceTheTunnelIsGoneEvenWithAnotherUsersClientLeft) {
  RootFakes f;
  f.host.iface("tun0", "65534\n");
  f.host.process(72, cmd({"/usr/bin/sing-box"}), static_cast<int>(::getuid()) + 1);
  StepClock clock;
  // The interface disappears once the clock has passed 1000 ms, ending the poll early; another
  // user's sing-box does not block success.
  clock.onSleep = [&](int64_t elapsed) {
    if (elapsed >= 1000) f.host.dropIface("tun0");
  };
  EXPECT_TRUE(takeoverForeignVPN(f.opts(&clock)).ok());
  EXPECT_EQ(readLines(f.log).size(), 1u);
}

// The sender removes pid 73 only on its second SIGKILL. The expected two TERM/KILL rounds
// therefore show that the user-level stop is repeated after the root run until this user's clients
// are gone.
TEST(TakeoverForeignVPN, WaitsForOurOwnClientsToGoAfterTheRootRun) {
  RootFakes f;
  const int me = static_cast<int>(::getuid());
  f.host.iface("tun0", "65534\n");
  f.host.process(73, cmd({"/opt/happ/bin/Happ"}), me);
  // The script takes the tunnel; our own client ends only on the signals after it.
  ::setenv("PKEXEC_THEN", ("rm -rf '" + f.host.home.file("net/tun0") + "'").c_str(), 1);
  std::vector<Sent> sent;
  StepClock clock;
  auto o = f.opts(&clock);
  int rounds = 0;
  o.sendSignal = [&](const foreignVPNHit& hit, int sig) {
    sent.push_back({hit.pid, sig});
    if (sig == SIGKILL && ++rounds == 2) f.host.vanish(hit.pid);
    return true;
  };
  EXPECT_TRUE(takeoverForeignVPN(o).ok());
  EXPECT_EQ(sent, (std::vector<Sent>{{73, SIGTERM}, {73, SIGKILL}, {73, SIGTERM}, {73, SIGKILL}}));
}

}  // namespace
}  // namespace tolvo::host
