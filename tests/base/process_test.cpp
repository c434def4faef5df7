/*
 * Runs real shell commands through runProgram and Child::spawn to check output capture, standard
 * input, exit codes, the time limit and stop token, group and session handling, descriptor
 * inheritance and PATH look-up. Several cases start a background sleep as a grandchild that holds
 * the pipes, so the run can end only through the child's own exit or a kill of its whole group;
 * ended reads /proc to confirm such a grandchild is gone.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo::base {
namespace {

TEST(Process, CapturesOutputExitCodeAndEnvironment) {
  // extraEnv adds FOO to the child's environment; stdout and stderr are captured apart.
  auto r = runProgram({"sh", "-c", "echo out-$FOO; echo err >&2; exit 3"}, {.extraEnv = {"FOO=bar"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out-bar\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, FeedsStandardInput) {
  auto r = runProgram({"cat"}, {.input = "piped text"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "piped text");
}

TEST(Process, KillsAtTheTimeLimitEvenWhenAGrandchildHoldsThePipe) {
  // The background sleep keeps the output pipe open after sh is killed, yet the run returns at the
  // 200 ms limit with 128 + SIGKILL, that is 137.
  auto r = runProgram({"sh", "-c", "sleep 30 & sleep 30"}, {.timeoutMs = 200});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, 128 + SIGKILL);
}

// Gone, or a zombie left for init to reap: either way no longer running.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The last ')' is used because the name inside the parentheses may hold ')' or spaces; the state
  // letter sits two characters after it, so "123 (sleep) Z" counts as ended.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, TimeOutAndStopKillTheWholeGroup) {
  struct Case {
    const char* name;
    bool viaStop;
  };
  for (const Case& c : {Case{"time limit", false}, Case{"stop request", true}}) {
    testkit::TempHome home;
    const std::string pidFile = home.file("grandchild.pid");
    std::stop_source source;
    // In the stop case there is no time limit (-1), so only the stop request can end the run.
    RunOptions opts{.timeoutMs = c.viaStop ? -1 : 300, .stop = source.get_token()};
    std::jthread stopper;
    if (c.viaStop)
      stopper = std::jthread([&] {
        // The stop waits until the grandchild's pid is written, so it is running when the group is
        // hit.
        testkit::waitFor([&] { return home.exists("grandchild.pid"); });
        source.request_stop();
      });
    auto r = runProgram({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; sleep 30"}, opts);
    if (c.viaStop) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_TRUE(r->timedOut) << c.name;
      EXPECT_EQ(r->exitCode, 128 + SIGKILL) << c.name;
    }
    // The file can exist before echo has filled it, so wait for a non-empty pid.
    ASSERT_TRUE(testkit::waitFor([&] { return base::trim(home.read("grandchild.pid")).size() > 0; }));
    const pid_t grandchild = std::stoi(base::trim(home.read("grandchild.pid")));
    // sh never waits for this grandchild, so its end shows the kill reached the whole group.
    EXPECT_TRUE(testkit::waitFor([&] { return ended(grandchild); })) << c.name;
  }
}

TEST(Process, AStopRequestedBeforeTheRunEndsItAtOnce) {
  std::stop_source source;
  source.request_stop();
  auto r = runProgram({"sleep", "30"}, {.timeoutMs = -1, .stop = source.get_token()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

TEST(Process, WithoutATimeLimitTheChildsEndIsAwaited) {
  // The grandchild keeps the output pipe open; the child's own end still ends the run.
  auto r = runProgram({"sh", "-c", "echo start; sleep 3 & sleep 0.2; echo done"}, {.timeoutMs = -1});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "start\ndone\n");
}

// Field 5 of the stat line is the process group; the shell's pid being equal to it means sh leads
// its own group, and that group differs from the test's.
TEST(Process, RunsInAGroupOfItsOwn) {
  auto r = runProgram({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"});
  ASSERT_TRUE(r.ok());
  auto f = base::splitFields(r->out);
  ASSERT_EQ(f.size(), 2u) << r->out;
  EXPECT_EQ(f[0], f[1]);
  EXPECT_NE(f[1], std::to_string(::getpgrp()));
}

TEST(Process, ReportsAMissingProgram) {
  auto r = runProgram({"no-such-program-tolvo"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

TEST(Process, ChildrenInheritNoDescriptorAboveTwo) {
  // A descriptor without close-on-exec, as an accepted socket of the HTTP server would be.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, so the check only means something above them.
  ASSERT_GT(leaky, 2);
  const std::string fd = std::to_string(leaky);
  auto r =
      runProgram({"sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo leaked; else echo clean; fi"});
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "clean\n");
}

TEST(Process, LooksUpProgramsOnPath) {
  testkit::FakeBin bin;
  bin.script("tolvo-fake", "echo fake \"$@\"");
  EXPECT_EQ(lookPath("tolvo-fake"), bin.dir() + "/tolvo-fake");
  // "a b" stays one argument; echo joins its arguments with spaces.
  auto r = runProgram({"tolvo-fake", "a b", "c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "fake a b c\n");
  EXPECT_EQ(lookPath("tolvo-missing"), "");
}

TEST(Process, ChildWaitSignalAndSession) {
  // The TERM trap kills the background sleep and exits with 7; newSession makes the child lead its
  // session, so getsid returns its own pid.
  auto c = Child::spawn(
      {.argv = {"sh", "-c", "trap 'kill $!; exit 7' TERM; sleep 30 & wait"}, .newSession = true});
  ASSERT_TRUE(c.ok());
  // A wait of 50 ms gives an empty result while the child still runs.
  EXPECT_FALSE(c->wait(50).has_value());
  EXPECT_TRUE(c->running());
  EXPECT_EQ(getsid(c->pid()), c->pid());
  EXPECT_TRUE(c->signal(SIGTERM));
  EXPECT_EQ(c->wait(5000), 7);
  EXPECT_FALSE(c->signal(SIGTERM));  // reaped: nothing to hit
}

TEST(Process, OutputGoesToAFileWhenAsked) {
  testkit::TempHome home;
  // outputPath sends both stdout and stderr to one file, which is expected to have mode 0600.
  auto c = Child::spawn(
      {.argv = {"sh", "-c", "echo to-log; echo to-log-err >&2"}, .outputPath = home.file("x.log")});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->wait(5000), 0);
  EXPECT_EQ(home.read("x.log"), "to-log\nto-log-err\n");
  EXPECT_EQ(home.mode("x.log"), 0600u);
}

}  // namespace
}  // namespace tolvo::base
