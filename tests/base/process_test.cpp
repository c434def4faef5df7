#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/temp_home.h"

namespace tolvo::base {
namespace {

TEST(Process, CapturesOutputExitCodeAndEnvironment) {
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
  auto r = runProgram({"sh", "-c", "sleep 30 & sleep 30"}, {.timeoutMs = 200});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, 128 + SIGKILL);
}

TEST(Process, ReportsAMissingProgram) {
  auto r = runProgram({"no-such-program-tolvo"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

TEST(Process, ChildrenInheritNoDescriptorAboveTwo) {
  // A descriptor without close-on-exec, as an accepted socket of the HTTP server would be.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaky, 2);
  const std::string fd = std::to_string(leaky);
  auto r = runProgram({"sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo leaked; else echo clean; fi"});
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "clean\n");
}

TEST(Process, LooksUpProgramsOnPath) {
  testkit::FakeBin bin;
  bin.script("tolvo-fake", "echo fake \"$@\"");
  EXPECT_EQ(lookPath("tolvo-fake"), bin.dir() + "/tolvo-fake");
  auto r = runProgram({"tolvo-fake", "a b", "c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "fake a b c\n");
  EXPECT_EQ(lookPath("tolvo-missing"), "");
}

TEST(Process, ChildWaitSignalAndSession) {
  auto c = Child::spawn({.argv = {"sh", "-c", "trap 'kill $!; exit 7' TERM; sleep 30 & wait"},
                         .newSession = true});
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->wait(50).has_value());
  EXPECT_TRUE(c->running());
  EXPECT_EQ(getsid(c->pid()), c->pid());
  EXPECT_TRUE(c->signal(SIGTERM));
  EXPECT_EQ(c->wait(5000), 7);
  EXPECT_FALSE(c->signal(SIGTERM));  // reaped: nothing to hit
}

TEST(Process, OutputGoesToAFileWhenAsked) {
  testkit::TempHome home;
  auto c = Child::spawn({.argv = {"sh", "-c", "echo to-log; echo to-log-err >&2"}, .outputPath = home.file("x.log")});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->wait(5000), 0);
  EXPECT_EQ(home.read("x.log"), "to-log\nto-log-err\n");
  EXPECT_EQ(home.mode("x.log"), 0600u);
}

}  // namespace
}  // namespace tolvo::base
