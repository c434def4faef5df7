#include "host/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop_env.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "kit/xvfb.h"

namespace tolvo::host {
namespace {

using testkit::FakeBin;
using testkit::TempHome;
using testkit::waitFor;

// PATH holds only the readers a test installs: recording fakes, or wrappers around the real ones.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", bin.dir()); }

  std::string logOf(const std::string& program) const { return home.file(program + ".log"); }
  // A reader that records its arguments, then runs body.
  void fake(const std::string& program, const std::string& body) {
    bin.script(program, "printf '%s|' \"$@\" >> '" + logOf(program) + "'\necho >> '" + logOf(program) +
                            "'\necho $$ >> '" + home.file("pids") + "'\n" + body);
  }
  void real(const std::string& program) {
    ASSERT_FALSE(base::lookPath("/usr/bin/" + program).empty()) << program << " is needed";
    fake(program, "exec /usr/bin/" + program + " \"$@\"");
  }
  std::vector<std::string> calls(const std::string& program) {
    auto text = base::readFile(logOf(program));
    if (!text) return {};
    auto lines = base::split(*text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool anyAlive() {
    auto pids = base::readFile(home.file("pids"));
    if (!pids) return false;
    for (const auto& p : base::split(*pids, '\n'))
      if (!p.empty() && ::kill(std::stoi(p), 0) == 0) return true;
    return false;
  }
  // Hands text to the X server's selection through a real xclip, and waits until it is served.
  void own(const std::string& selection, const std::string& text) {
    auto set = base::runProgram({"/usr/bin/xclip", "-selection", selection, "-i"}, {.input = text});
    ASSERT_TRUE(set.ok() && set->exitCode == 0);
    ASSERT_TRUE(waitFor([&] {
      auto r = base::runProgram({"/usr/bin/xclip", "-selection", selection, "-o"});
      return r.ok() && r->out == text;
    }));
  }
  static std::vector<std::string> times(int n, const std::string& line) {
    return std::vector<std::string>(n, line);
  }

  TempHome home;
  FakeBin bin;
  test::ScopedEnv env;
};

TEST_F(Clipboard, AFailingWaylandReaderFallsThroughToXclip) {
  auto x = testkit::XServer::start(640, 480);
  ASSERT_TRUE(x);
  fake("wl-paste", "echo 'Failed to connect to a Wayland server' >&2; exit 1");
  real("xclip");
  own("clipboard", "  \n https://example.test/sub?id=1 \n\n");

  EXPECT_EQ(readOSClipboard(), "https://example.test/sub?id=1");
  auto wl = times(3, "-n|");
  auto longForm = times(3, "--no-newline|");
  wl.insert(wl.end(), longForm.begin(), longForm.end());
  EXPECT_EQ(calls("wl-paste"), wl);
  EXPECT_EQ(calls("xclip"), std::vector<std::string>{"-selection|clipboard|-o|"});
}

TEST_F(Clipboard, OnlyXselWithTextInThePrimarySelection) {
  auto x = testkit::XServer::start(640, 480);
  ASSERT_TRUE(x);
  real("xsel");
  own("primary", "vless://primary@example.test:443");

  EXPECT_EQ(readOSClipboard(), "vless://primary@example.test:443");
  auto want = times(3, "--clipboard|--output|");
  want.push_back("--primary|--output|");
  EXPECT_EQ(calls("xsel"), want);
}

// Text copied from a web page or a messenger carries no-break spaces; only spaces counts as nothing.
TEST_F(Clipboard, UnicodeSpaceIsTrimmedAndAloneCountsAsEmpty) {
  auto x = testkit::XServer::start(640, 480);
  ASSERT_TRUE(x);
  real("xclip");
  own("clipboard", "\u00A0\u3000\u00A0");
  own("primary", "\u00A0vless://id@example.test:443#Дом\u00A0\n");

  EXPECT_EQ(readOSClipboard(), "vless://id@example.test:443#Дом");
  auto want = times(3, "-selection|clipboard|-o|");
  want.push_back("-selection|primary|-o|");
  EXPECT_EQ(calls("xclip"), want);
}

TEST_F(Clipboard, EmptySelectionsAndNoReadersGiveNothing) {
  EXPECT_EQ(readOSClipboard(), "") << "no reader installed";
  auto x = testkit::XServer::start(640, 480);
  ASSERT_TRUE(x);
  real("xclip");
  real("xsel");
  // The sequence is what counts here: on a loaded machine a slow run must not count as a hung one.
  EXPECT_EQ(readOSClipboard({.runTimeoutMs = 30'000, .totalBudgetMs = 120'000}), "");
  EXPECT_EQ(calls("xclip").size(), 6u);
  EXPECT_EQ(calls("xsel").size(), 6u);
}

TEST_F(Clipboard, HungAndFloodingReadersAreCutOff) {
  auto x = testkit::XServer::start(640, 480);
  ASSERT_TRUE(x);
  real("xclip");
  own("clipboard", "ss://after-the-bad-reader");
  // A flood that ends must end within its run's limit even on a loaded machine, or it counts as hung.
  const ClipboardLimits limits{.runTimeoutMs = 3000, .maxBytes = 64 * 1024, .totalBudgetMs = 30'000};
  struct Case {
    const char* name;
    std::string body;
    size_t runs;  // of wl-paste
  } cases[] = {
      {"hangs", "exec /bin/sleep 30", 2},
      {"floods and ends", "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' a", 6},
      {"floods without end", "exec /usr/bin/yes flood", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(logOf("wl-paste").c_str());
    fake("wl-paste", c.body);
    EXPECT_EQ(readOSClipboard(limits), "ss://after-the-bad-reader");
    EXPECT_EQ(calls("wl-paste").size(), c.runs);
    EXPECT_FALSE(anyAlive()) << "every reader run has ended";
  }
}

TEST_F(Clipboard, NoNewRunStartsAfterTheBudget) {
  for (const char* program : {"wl-paste", "xclip", "xsel"}) fake(program, "exec /bin/sleep 30");
  // Each run records itself once its shell is up, which on a loaded machine takes a while: even the
  // rest of the budget leaves the second run a second for it.
  EXPECT_EQ(readOSClipboard({.runTimeoutMs = 2000, .totalBudgetMs = 3000}), "");
  // The first run takes its whole limit, the second only what is left of the budget.
  EXPECT_EQ(calls("wl-paste"), (std::vector<std::string>{"-n|", "--no-newline|"}));
  EXPECT_TRUE(calls("xclip").empty());
  EXPECT_FALSE(anyAlive());
}

}  // namespace
}  // namespace tolvo::host
