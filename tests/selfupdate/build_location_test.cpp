/*
 * Tests how the self-updater finds the running build and the file an update should replace. Table
 * checks first cover the pure path classifiers: AppImage mount paths, and how `APPIMAGE` and
 * `ARGV0` are read. The fixture tests then use the real filesystem, environment and `/proc`. They
 * name an executable after it was renamed over or removed, and pick an AppImage install path from
 * `ARGV0`, `OWD`, the home folders and the remembered file. They also probe which folders can take
 * a replacement, and check that `reconcileOta` sweeps leftovers and settles the pending and
 * back-off records.
 */
#include "selfupdate/build_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "host/autostart.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "selfupdate/linuxota/linuxota.h"
#include "selfupdate/ota_records.h"
#include "selfupdate/reconcile.h"
#include "selfupdate/verified_download.h"

namespace tolvo::selfupdate {
namespace {

TEST(Linuxota, MountsNamesAndTheEnvironment) {
  // Paths are judged with `..` resolved. `/tmp/x/../.mount_q/a` lands in `/tmp/.mount_q` and
  // counts, while `/tmp/.mount_x/../bin` leaves the mount and does not. A folder named `mount_`
  // without the leading dot does not count, and neither does the empty path.
  struct Mount {
    const char* path;
    bool inside;
  } mounts[] = {
      {"/tmp/.mount_TOLVOab/usr/bin/tolvo-vpn", true},
      {"/tmp/x/../.mount_q/a", true},
      {"/tmp/mount_TOLVO/usr/bin/tolvo-vpn", false},
      {"/tmp/.mount_x/../bin/tolvo-vpn", false},
      {"", false},
  };
  for (const auto& m : mounts) EXPECT_EQ(linuxota::IsReadOnlyMount(m.path), m.inside) << m.path;

  // Each case gives the exe path, the `APPIMAGE` value, `ARGV0`, the expected on-disk AppImage
  // path (empty for none) and whether the process counts as running inside an AppImage.
  struct Case {
    const char *exe, *appimage, *argv0, *disk;
    bool inside;
  } cases[] = {
      {"/tmp/.mount_a/usr/bin/tolvo-vpn", " /opt/Any.AppImage ", "", "/opt/Any.AppImage", true},
      {"/tmp/.mount_a/usr/bin/tolvo-vpn", "", "rel/TOLVO-VPN-x86_64.AppImage",
       "rel/TOLVO-VPN-x86_64.AppImage", true},
      {"/tmp/.mount_a/usr/bin/tolvo-vpn", "/tmp/.mount_a/x.AppImage", "", "", true},
      // A bare executable believes only an APPIMAGE that names the client's own file.
      {"/usr/bin/tolvo-vpn", "/home/u/Other-Tool.AppImage", "", "", false},
      {"/usr/bin/tolvo-vpn", "/home/u/TOLVO-VPN-2.6-x86_64.appimage", "",
       "/home/u/TOLVO-VPN-2.6-x86_64.appimage", true},
      {"/home/u/TOLVO-VPN-x86_64.AppImage", "", "", "/home/u/TOLVO-VPN-x86_64.AppImage", false},
      {"/usr/bin/tolvo-vpn", "", "", "", false},
  };
  // Both functions see the same inputs. In the first case the padded `APPIMAGE` comes back
  // trimmed. In the third, an `APPIMAGE` inside a mount yields no disk path even though the exe is
  // inside. An AppImage file run directly is its own disk path, yet it is not "inside".
  for (const auto& c : cases) {
    EXPECT_EQ(linuxota::PreferDiskPath(c.exe, c.appimage, c.argv0), c.disk) << c.exe << " " << c.appimage;
    EXPECT_EQ(linuxota::RunningInsideAppImage(c.exe, c.appimage), c.inside) << c.exe << " " << c.appimage;
  }
}

class LocationTest : public ::testing::Test {
 protected:
  testkit::TempHome home;
  // The three variables are process-wide, so each test unsets them here; otherwise a value set by
  // one test would steer the path choice in the next.
  void TearDown() override {
    for (const char* v : {"APPIMAGE", "ARGV0", "OWD"}) ::unsetenv(v);
  }
};

// A build replaced under a running process: the kernel marks the process's exe link, and the
// file to install into and relaunch is still the one of that name.
TEST_F(LocationTest, AReplacedExecutableIsNamedWithoutTheKernelsMark) {
  home.write("bin/.keep", "");
  // The path is made canonical so it compares equal to the name the kernel records in the child's
  // `/proc/<pid>/exe` link.
  const std::string exe = std::filesystem::canonical(home.file("bin")).string() + "/TOLVO-VPN";
  // A copy of sleep keeps the child alive, so its exe link stays readable while the file under it
  // is replaced.
  std::filesystem::copy_file("/bin/sleep", exe);
  auto child = base::Child::spawn({.argv = {exe, "300"}});
  ASSERT_TRUE(child.ok());
  const std::string link = "/proc/" + std::to_string(child->pid()) + "/exe";
  // An error reading the link yields an empty string rather than throwing.
  auto target = [&] {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
  };
  // Right after spawn the link can still name the spawning image until the exec has taken place,
  // so the test waits.
  ASSERT_TRUE(testkit::waitFor([&] { return target() == exe; }));
  EXPECT_EQ(resolvedExecutableOfLink(link), exe);

  // Replaced by a rename, as an install or a package manager does.
  std::filesystem::copy_file("/bin/true", exe + ".new");
  // The rename swaps the directory entry while the child keeps the old inode, so the kernel
  // appends " (deleted)" to the link target.
  std::filesystem::rename(exe + ".new", exe);
  ASSERT_EQ(target(), exe + " (deleted)");
  EXPECT_EQ(host::executableOfLink(link), exe);
  EXPECT_EQ(resolvedExecutableOfLink(link), exe);

  // Removed outright: still named as it was, with nothing left to resolve.
  std::filesystem::remove(exe);
  // With the file gone, the mark is still stripped and the old name returned; a link that does not
  // exist gives an empty string.
  EXPECT_EQ(resolvedExecutableOfLink(link), exe);
  EXPECT_EQ(resolvedExecutableOfLink(home.file("no-such-link")), "");
}

TEST_F(LocationTest, InstalledBuildAndTheFileToReplace) {
  const std::string exe = currentExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
  // Without any AppImage variable set, the identity is the executable itself.
  EXPECT_EQ(identityExecutablePath(), exe);

  // A remembered AppImage does not stand for a bare executable.
  home.write("Applications/TOLVO-VPN-x86_64.AppImage", "image", 0755);
  // The remembered path is stored with a trailing newline, and `rememberedAppImage` returns it
  // trimmed.
  home.write(".tolvo-vpn-client/appimage_path", home.file("Applications/TOLVO-VPN-x86_64.AppImage") + "\n",
             0600);
  EXPECT_EQ(rememberedAppImage(), home.file("Applications/TOLVO-VPN-x86_64.AppImage"));
  // The remembered file feeds `resolveAppImagePath` but not the identity of a bare executable.
  EXPECT_EQ(identityExecutablePath(), exe);
  EXPECT_EQ(resolveAppImagePath(exe), home.file("Applications/TOLVO-VPN-x86_64.AppImage"));

  // ARGV0 first, made absolute, and only when it exists.
  ::setenv("ARGV0", "TOLVO-VPN-aarch64.AppImage", 1);
  // The identity takes `ARGV0` as given, still relative. The install path resolves it against the
  // working directory, which is why the test changes into home first.
  EXPECT_EQ(identityExecutablePath(), "TOLVO-VPN-aarch64.AppImage");
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  // `ARGV0` names no existing file yet, so the remembered AppImage is chosen.
  EXPECT_EQ(appImageInstallPath(), home.file("Applications/TOLVO-VPN-x86_64.AppImage"));
  home.write("TOLVO-VPN-aarch64.AppImage", "arm", 0755);
  EXPECT_EQ(appImageInstallPath(), home.file("TOLVO-VPN-aarch64.AppImage"));
  ::unsetenv("ARGV0");

  home.write("owd/TOLVO-VPN-x86_64.AppImage", "owd", 0755);
  ::setenv("OWD", home.file("owd").c_str(), 1);
  // `OWD` names a folder, and the default AppImage name inside it is taken once that file exists.
  EXPECT_EQ(appImageInstallPath(), home.file("owd/TOLVO-VPN-x86_64.AppImage"));
  ::unsetenv("OWD");
  // The home places in their order, then the remembered file; a deleted one counts nowhere.
  EXPECT_EQ(appImageInstallPath(), home.file("TOLVO-VPN-aarch64.AppImage"));
  ::unlink(home.file("TOLVO-VPN-aarch64.AppImage").c_str());
  // With the home-root file deleted, the next candidate is `Applications`, which is also the
  // remembered file.
  EXPECT_EQ(appImageInstallPath(), home.file("Applications/TOLVO-VPN-x86_64.AppImage"));
  ::unlink(home.file("Applications/TOLVO-VPN-x86_64.AppImage").c_str());
  EXPECT_EQ(rememberedAppImage(), "");
  // Once every candidate is deleted, both the remembered path and the install path are empty.
  EXPECT_EQ(appImageInstallPath(), "");

  // A trusted APPIMAGE that exists is the file to replace.
  home.write("dl/TOLVO-VPN-x86_64.AppImage", "img", 0755);
  ::setenv("APPIMAGE", home.file("dl/TOLVO-VPN-x86_64.AppImage").c_str(), 1);
  // An `APPIMAGE` naming an existing file with the client's name overrides the remembered file,
  // for both resolution and identity.
  EXPECT_EQ(resolveAppImagePath(exe), home.file("dl/TOLVO-VPN-x86_64.AppImage"));
  EXPECT_EQ(identityExecutablePath(), home.file("dl/TOLVO-VPN-x86_64.AppImage"));
  // The directory goes back to `/` so the working directory is not left inside the temporary home.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(LocationTest, ReplaceableFoldersAndTheHomeDefault) {
  // A file that does not exist yet still counts when its folder can be written. A missing folder,
  // a path under a mount and the empty path do not.
  EXPECT_TRUE(pathWritableForReplace(home.file("not-yet-there")));
  EXPECT_FALSE(pathWritableForReplace(home.file("no-folder/x")));
  EXPECT_FALSE(pathWritableForReplace("/tmp/.mount_a/x"));
  EXPECT_FALSE(pathWritableForReplace(""));
  // The write probe leaves no file behind.
  EXPECT_FALSE(home.exists(".tolvo-ota-write-probe"));
  EXPECT_EQ(homeAppImageCandidate(), home.file("Applications/TOLVO-VPN-x86_64.AppImage"));
  // Asking for the home candidate creates `Applications` with mode 0755.
  EXPECT_EQ(home.mode("Applications"), 0755u);
  // Root writes into a 0555 folder anyway, so the check only runs for other users.
  if (::geteuid() != 0) {
    home.write("ro/f", "writable file", 0666);
    ::chmod(home.file("ro").c_str(), 0555);
    // The file itself is 0666, but a replacement needs a rename in its folder, and the folder is
    // read-only.
    EXPECT_FALSE(pathWritableForReplace(home.file("ro/f")));
    ::chmod(home.file("ro").c_str(), 0755);
  }
  // `/usr/bin` cannot take the replacement, so the resolution falls back to the home candidate.
  EXPECT_EQ(resolveWritableAppImagePath("/usr/bin/tolvo-vpn"),
            home.file("Applications/TOLVO-VPN-x86_64.AppImage"));
}

TEST_F(LocationTest, ReconciliationSettlesThePendingRecord) {
  const std::string app = home.file(".tolvo-vpn-client"), up = app + "/update";
  // A 200 KiB file stands as the installed build; its digest is what the "installed" record names.
  home.write("bin/tolvo-vpn", std::string(200 * 1024, 'b'), 0755);
  const std::string exe = home.file("bin/tolvo-vpn");
  const std::string sha = fileSHA256(exe).value();
  struct Case {
    const char* name;
    std::string pending;  // file text; empty: none
    bool pendingStays, backoff;
  } cases[] = {
      {"none", "", false, false},
      {"garbage", "not json", false, false},
      {"no sha", R"({"version":147})", false, false},
      {"installed", R"({"sha":")" + sha + R"(","version":147,"tries":1,"ts":1})", false, false},
      {"not newer", R"({"sha":"aa","version":146,"tries":1,"ts":1})", false, false},
      {"did not take", R"({"sha":"aa","version":147,"tries":1,"ts":1})", true, true},
      {"version 0", R"({"sha":"aa","version":0,"tries":1,"ts":1})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearOtaBackoff(up);
    clearOtaPending(up);
    // Every case starts with a back-off for "bb". A settled record clears it, a build that did not
    // take replaces it with one for "aa" at one failure, and the remaining cases leave it alone.
    markOtaBackoff(up, "bb");  // settled records take the back-off with them
    if (!c.pending.empty()) home.write(".tolvo-vpn-client/update/ota-pending.json", c.pending, 0600);
    home.write("bin/tolvo-vpn.new", "half", 0755);
    home.write("bin/tolvo-vpn.old", "prev", 0755);
    home.write(".tolvo-vpn-client/update/X.NEW", "n", 0600);
    home.write(".tolvo-vpn-client/update/payload.bin", "keep", 0600);
    // For example, "did not take" names digest "aa" at version 147, which differs from the
    // installed digest. The record stays and a back-off for "aa" with `Fails == 1` appears. "not
    // newer" names version 146 and is settled instead.
    reconcileOta(app, exe, exe);
    // Half-written `.new` and `.old` builds beside the exe, and `*.NEW` files in the update
    // folder, are swept on every case. `payload.bin` is kept, and the folder is left at 0700.
    EXPECT_FALSE(home.exists("bin/tolvo-vpn.new"));
    EXPECT_FALSE(home.exists("bin/tolvo-vpn.old"));
    EXPECT_FALSE(home.exists(".tolvo-vpn-client/update/X.NEW"));
    EXPECT_TRUE(home.exists(".tolvo-vpn-client/update/payload.bin"));
    EXPECT_EQ(home.mode(".tolvo-vpn-client/update"), 0700u);
    EXPECT_EQ(home.exists(".tolvo-vpn-client/update/ota-pending.json"), c.pendingStays);
    auto b = readOtaBackoff(up);
    bool settled = c.name == std::string("installed") || c.name == std::string("not newer");
    if (settled)
      EXPECT_FALSE(b);
    else if (c.backoff)
      EXPECT_TRUE(b && b->Sha == "aa" && b->Fails == 1);
    else
      EXPECT_TRUE(b && b->Sha == "bb");
  }

  // A record that is there but cannot be read is neither settled nor deleted.
  struct Unreadable {
    const char* name;
    std::string text;
    mode_t mode;
  } unreadable[] = {
      {"over the record size", R"({"sha":"aa","version":147,"pad":")" + std::string(70 * 1024, 'p') + "\"}",
       0600},
      {"closed to us", R"({"sha":"aa","version":147})", 0000},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.name);
    // Mode 0000 does not stop root, so that case is skipped there.
    if (u.mode == 0000 && ::geteuid() == 0) continue;  // root reads it anyway
    clearOtaBackoff(up);
    const std::string path = up + "/ota-pending.json";
    home.write(".tolvo-vpn-client/update/ota-pending.json", u.text, 0600);
    ::chmod(path.c_str(), u.mode);
    reconcileOta(app, exe, exe);
    ::chmod(path.c_str(), 0600);
    // The record must come back byte for byte, and no back-off may be created from it.
    EXPECT_EQ(base::readFile(path).valueOr(""), u.text);
    EXPECT_FALSE(readOtaBackoff(up));
    clearOtaPending(up);
  }
}

}  // namespace
}  // namespace tolvo::selfupdate
