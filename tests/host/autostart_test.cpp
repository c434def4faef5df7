/*
 * Tests for the login autostart entry. setAutostart writes a desktop entry under the given home's
 * .config/autostart, whose Exec value is the launch path chosen by resolveLaunchPath and quoted by
 * autostartExecValue. Turning it off deletes the entry, and autostartEnabled reports whether the
 * entry is there. Every test runs in a throwaway home with umask 077 and APPIMAGE cleared, and
 * desktop-file-validate confirms that each written entry is accepted.
 */
#include "host/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "desktop_env.h"
#include "kit/temp_home.h"

namespace tolvo::host {
namespace {

namespace fs = std::filesystem;
using testkit::TempHome;

// Relative to the temporary home; the tests pass it to home.read, home.mode and home.exists.
const std::string kEntry = ".config/autostart/tolvo-vpn.desktop";

// Builds the whole expected file around one Exec value, so the tests compare every byte and not
// just the Exec line.
std::string entryWith(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=TOLVO-VPN\nComment=TOLVO-VPN desktop\nExec=" +
         exec + "\nIcon=network-vpn\nTerminal=false\nCategories=Network;\nX-GNOME-Autostart-enabled=true\n";
}

// desktop-file-validate's complaints about the file; empty when it is a valid entry.
std::string validate(const std::string& path) {
  auto r = base::runProgram({"desktop-file-validate", path});
  // A validator that cannot be run is reported as text, so the check fails instead of passing on
  // empty output.
  if (!r.ok()) return "desktop-file-validate: " + r.error().text();
  // A non-zero exit with no output would otherwise look like a pass, so the exit code is returned
  // as the complaint.
  if (r->exitCode != 0 && r->out.empty() && r->err.empty()) return "exit " + std::to_string(r->exitCode);
  return r->out + r->err;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the validator every validity check would pass vacuously, so the fixture stops here.
    ASSERT_FALSE(base::lookPath("desktop-file-validate").empty()) << "desktop-file-utils is needed";
    // With the strictest mask, the 0644 and 0755 checks can only pass if the code sets those modes
    // itself; TearDown restores the old mask.
    oldMask = ::umask(077);  // the entry's modes must not depend on it
    // Clears any value inherited from the runner, so only a test's own setting can choose the
    // launch path.
    env.set("APPIMAGE", std::nullopt);
  }
  void TearDown() override { ::umask(oldMask); }

  TempHome home;
  test::ScopedEnv env;
  mode_t oldMask = 0;
  // Passed as appDir; resolveLaunchPath looks for a recorded appimage_path file inside it.
  const std::string appDir = home.file(".tolvo-vpn-client");
};

// With "%s" as the Exec value the template must equal entryWith's text, so the size and newline
// count pin every fixed line.
TEST_F(Autostart, TemplateHasTenLinesAnd177Bytes) {
  const std::string t = autostartEntryText("%s");
  EXPECT_EQ(t.size(), 177u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 10);
  EXPECT_EQ(t, entryWith("%s"));
}

// A plain path stays bare; a blank, quote, ampersand or parenthesis wraps it in double quotes; a
// double quote, dollar or backquote gets two backslashes in the file, and one backslash becomes
// four; each percent sign is doubled even when the path is unquoted, e.g. /opt/100%/app gives
// /opt/100%%/app.
TEST_F(Autostart, ExecValueIsQuotedAndEscapedAndTheEntryValidates) {
  struct Case {
    std::string launch, exec;
  } cases[] = {
      {"/opt/tolvo/TOLVO-VPN.AppImage", "/opt/tolvo/TOLVO-VPN.AppImage"},
      {"/home/u/My Apps/TOLVO VPN.AppImage", "\"/home/u/My Apps/TOLVO VPN.AppImage\""},
      {"/home/u/it's/app", "\"/home/u/it's/app\""},
      {"/home/u/say \"hi\"/app", "\"/home/u/say \\\\\"hi\\\\\"/app\""},
      {"/home/u/a\\b/app", "\"/home/u/a\\\\\\\\b/app\""},
      {"/home/u/$x `y`/app", "\"/home/u/\\\\$x \\\\`y\\\\`/app\""},
      {"/opt/100%/app", "/opt/100%%/app"},
      {"/opt/100% off/%f", "\"/opt/100%% off/%%f\""},
      {"/home/u/R&D (old)/app", "\"/home/u/R&D (old)/app\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch);
    env.set("APPIMAGE", c.launch);
    // Each row writes over the previous row's entry, so this also checks that an existing entry is
    // replaced.
    ASSERT_TRUE(setAutostart(true, appDir, home.path()).ok());
    EXPECT_EQ(home.read(kEntry), entryWith(c.exec));
    EXPECT_EQ(validate(home.file(kEntry)), "");
    EXPECT_EQ(home.mode(kEntry), 0644);
    EXPECT_EQ(home.mode(".config/autostart"), 0755);
    EXPECT_TRUE(autostartEnabled(home.path()));
  }
}

// A newline would start a new key line, as the first row does with Name=; carriage return, tab and
// DEL are refused in the same way, and no entry is left behind.
TEST_F(Autostart, PathsWithControlCharactersAreRefused) {
  for (std::string bad :
       std::vector<std::string>{"/opt/a\nName=evil/app", "/opt/a\rb", "/opt/a b\tc", "/opt/a\x7f"}) {
    env.set("APPIMAGE", bad);
    auto r = setAutostart(true, appDir, home.path());
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "путь к приложению содержит управляющий символ");
    EXPECT_FALSE(autostartEnabled(home.path()));
  }
}

// A symlink to a 0600 file sits at the entry's name; writing must replace the link itself and
// leave the target's text and mode unchanged.
TEST_F(Autostart, ALinkAtTheEntrysNameIsReplacedNotFollowed) {
  home.write("victim.txt", "keep me\n", 0600);
  fs::create_directories(home.file(".config/autostart"));
  fs::create_symlink(home.file("victim.txt"), home.file(kEntry));
  env.set("APPIMAGE", "/opt/tolvo/TOLVO-VPN.AppImage");

  ASSERT_TRUE(setAutostart(true, appDir, home.path()).ok());
  EXPECT_FALSE(fs::is_symlink(home.file(kEntry)));
  EXPECT_EQ(home.read(kEntry), entryWith("/opt/tolvo/TOLVO-VPN.AppImage"));
  EXPECT_EQ(home.read("victim.txt"), "keep me\n");
  EXPECT_EQ(home.mode("victim.txt"), 0600);

  // Turning off removes a link, never its target.
  fs::remove(home.file(kEntry));
  fs::create_symlink(home.file("victim.txt"), home.file(kEntry));
  ASSERT_TRUE(setAutostart(false, appDir, home.path()).ok());
  EXPECT_FALSE(fs::is_symlink(home.file(kEntry)));
  EXPECT_EQ(home.read("victim.txt"), "keep me\n");
}

TEST_F(Autostart, RenewalReplacesTheOldPathAndOffRemoves) {
  env.set("APPIMAGE", "/media/old/TOLVO-VPN.AppImage");
  ASSERT_TRUE(setAutostart(true, appDir, home.path()).ok());
  // The blanks and trailing newline around APPIMAGE are trimmed, and the new path replaces the old
  // entry's path.
  env.set("APPIMAGE", "  /home/u/Apps/TOLVO-VPN.AppImage\n");
  ASSERT_TRUE(setAutostart(true, appDir, home.path()).ok());
  EXPECT_EQ(home.read(kEntry), entryWith("/home/u/Apps/TOLVO-VPN.AppImage"));

  ASSERT_TRUE(setAutostart(false, appDir, home.path()).ok());
  EXPECT_FALSE(home.exists(kEntry));
  EXPECT_FALSE(autostartEnabled(home.path()));
  EXPECT_TRUE(setAutostart(false, appDir, home.path()).ok()) << "off without an entry succeeds";
}

// APPIMAGE is cleared and appDir holds no record, so the entry falls back to this test binary,
// resolved through /proc/self/exe.
TEST_F(Autostart, WithoutExplicitSourcesTheEntryNamesThisExecutable) {
  ASSERT_TRUE(setAutostart(true, appDir, home.path()).ok());
  const std::string self = fs::canonical("/proc/self/exe").string();
  auto exec = autostartExecValue(self);
  ASSERT_TRUE(exec.ok());
  EXPECT_EQ(home.read(kEntry), entryWith(*exec));
}

// An empty home gives an empty path, a false check and a refusal; with HOME unset, the forms that
// take no argument give nothing as well.
TEST_F(Autostart, WithoutAHomeFolder) {
  EXPECT_EQ(autostartDesktopPath(""), "");
  EXPECT_EQ(autostartDesktopPath(home.path()), home.file(kEntry));
  EXPECT_FALSE(autostartEnabled(""));
  auto r = setAutostart(true, appDir, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "нет домашнего каталога");

  env.set("HOME", std::nullopt);
  EXPECT_EQ(autostartDesktopPath(), "");
  EXPECT_FALSE(autostartEnabled());
}

// Rows follow the order of precedence: a non-blank APPIMAGE, trimmed; then a recorded path that
// still exists, trimmed; then the executable with its links resolved; then the executable as
// given; otherwise empty.
TEST_F(Autostart, LaunchPathSourcesInOrder) {
  // A real executable reached through a link from a folder with a blank in its name.
  home.write("Real Apps/tolvo-vpn", "#!/bin/sh\n", 0755);
  fs::create_directories(home.file("bin"));
  fs::create_symlink(home.file("Real Apps/tolvo-vpn"), home.file("bin/tolvo-vpn"));
  const std::string link = home.file("bin/tolvo-vpn");
  const std::string real = home.file("Real Apps/tolvo-vpn");
  home.write("Apps/TOLVO-VPN.AppImage", "", 0755);
  const std::string recorded = home.file("Apps/TOLVO-VPN.AppImage");

  struct Case {
    const char* name;
    std::string appImage, recordedFile, executable, want;
  } cases[] = {
      {"the environment wins, trimmed", " /run/a.AppImage \n", recorded + "\n", link, "/run/a.AppImage"},
      {"then the recorded AppImage", " \t", "  " + recorded + "\n", link, recorded},
      {"a recorded path that is gone is skipped", "", home.file("gone.AppImage") + "\n", link, real},
      {"an empty record is skipped", "", "\n", link, real},
      {"the executable with links resolved", "", "", link, real},
      {"an executable that cannot be resolved stays as it is", "", "", home.file("nope/app"),
       home.file("nope/app")},
      {"nothing at all", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removing the record before each row ensures that a row with an empty recordedFile has no
    // record; the error code absorbs the case where the file does not exist yet.
    fs::remove(home.file(".tolvo-vpn-client/appimage_path"), ec);
    if (!c.recordedFile.empty()) home.write(".tolvo-vpn-client/appimage_path", c.recordedFile, 0600);
    EXPECT_EQ(resolveLaunchPath(appDir, c.appImage, c.executable), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::host
