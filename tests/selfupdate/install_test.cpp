/*
 * Tests the Linux install step of the self-update. `extractLinuxBinary` takes the client
 * executable from a bare file or a gzip tar, and refuses AppImages, non-gzip input and entries too
 * small or too large with fixed texts. The file also checks AppImage detection, shell quoting in
 * the relaunch script, and the targets an AppImage or bare update must refuse. `RelaunchTest` then
 * runs a prebuilt program as the old build; it installs a payload over itself and hands off to the
 * relaunch script under /bin/sh. The new build's start shows in starts.log, and it settles the OTA
 * records. Folder names with spaces, quotes, `$` and backticks test the quoting end to end.
 */
#include "selfupdate/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "kit/zip_archive.h"
#include "selfupdate/ota_records.h"

namespace tolvo::selfupdate {
namespace {

using testkit::ZipEntry;

// Gives `n` bytes of `fill` that begin with the ELF magic.
std::string elf(size_t n, char fill) {
  std::string s(n, fill);
  s.replace(0, 4,
            "\x7f"
            "ELF");
  return s;
}

std::string appImageMarked(size_t n) {
  std::string s = elf(n, 'x');
  // Bytes 8 to 10 become 'A', 'I', 2, the marker the AppImage type 2 format puts in the ELF
  // identification bytes.
  s[8] = 'A';
  s[9] = 'I';
  s[10] = 2;
  return s;
}

class InstallTest : public ::testing::Test {
 protected:
  testkit::TempHome home;
  // Writes with mode 0644 and returns the absolute path, so a case can build and name its file in
  // one expression.
  std::string put(const std::string& rel, const std::string& data) {
    home.write(rel, data, 0644);
    return home.file(rel);
  }
};

TEST_F(InstallTest, PayloadKindsAndArchives) {
  std::string big = elf(200 * 1024, 'n');
  std::string small = elf(120 * 1024, 's');
  // The archive offers a 120 KiB `tolvo-vpn` at the top level, a 200 KiB `sub/TOLVO-VPN`, a 300
  // KiB non-ELF README and a symlink to the nested file. The case below expects the 200 KiB build.
  testkit::writeTarGz(home.file("two.tgz"), {{ZipEntry::File, "tolvo-vpn", small, 0755},
                                             {ZipEntry::Dir, "sub", "", 0755},
                                             {ZipEntry::File, "sub/TOLVO-VPN", big, 0755},
                                             {ZipEntry::File, "README", std::string(300 * 1024, 'r'), 0644},
                                             {ZipEntry::Symlink, "TOLVO-VPN", "sub/TOLVO-VPN", 0777}});
  testkit::writeTarGz(home.file("tiny.tgz"), {{ZipEntry::File, "TOLVO-VPN", elf(50 * 1024, 't'), 0755}});
  testkit::writeTarGz(home.file("image.tgz"),
                      {{ZipEntry::File, "TOLVO-VPN", appImageMarked(150 * 1024), 0755}});
  testkit::writeTarGz(
      home.file("huge.tgz"),
      {{ZipEntry::File, "TOLVO-VPN", elf(static_cast<size_t>(kMaxArchiveEntryBytes) + 1, 0), 0755}});
  testkit::writeZip(home.file("a.zip"), {{ZipEntry::File, "TOLVO-VPN", big, 0755}});

  struct Case {
    std::string path;
    std::string want;   // the executable, when it is taken
    std::string error;  // the error's text, else
  } cases[] = {
      {put("bare", big), big, ""},
      {home.file("two.tgz"), big, ""},
      {put("marked-small", appImageMarked(200'000)), "", "файл — AppImage; нужен applyAppImageUpdate"},
      {home.file("tiny.tgz"), "", "в архиве нет бинарника TOLVO-VPN"},
      {home.file("image.tgz"), "", "в архиве AppImage — используйте прямой URL .AppImage"},
      {home.file("huge.tgz"), "", "бинарник в архиве больше 80 МиБ"},
  };
  for (const auto& c : cases) {
    auto got = extractLinuxBinary(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
      EXPECT_TRUE(*got == c.want) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // A zip and a plain 200 KiB text file are both rejected with the "not gzip/tar" prefix.
  for (const char* rel : {"a.zip", "plain"}) {
    if (std::string(rel) == "plain") put("plain", std::string(200 * 1024, 'p'));
    auto got = extractLinuxBinary(home.file(rel));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().rfind("не gzip/tar: ", 0), 0u) << got.error().text();
  }

  // Only what is no gzip at all is "не gzip/tar"; a gzip holds an archive, or a broken one.
  auto gzipOf = [&](const std::string& rel, const std::string& data) {
    // Compresses through the real gzip tool on standard input; a failure leaves an empty file,
    // which the case then catches.
    auto r = base::runProgram({"gzip", "-c"}, {.input = data});
    EXPECT_TRUE(r.ok() && r->exitCode == 0);
    return put(rel, r.ok() ? r->out : "");
  };
  auto tarOf = [&](const std::string& rel) {
    // A tar.gz is made and decompressed, leaving a bare tar with no gzip header, so it must count
    // as not gzip.
    testkit::writeTarGz(home.file(rel + ".tgz"), {{ZipEntry::File, "TOLVO-VPN", big, 0755}});
    auto r = base::runProgram({"gzip", "-dc", home.file(rel + ".tgz")});
    EXPECT_TRUE(r.ok() && r->exitCode == 0);
    return put(rel, r.ok() ? r->out : "");
  };
  struct Bad {
    std::string path;
    std::string error;  // the whole text; empty: any that is not "не gzip/tar"
  } bad[] = {
      {put("text", std::string(200 * 1024, 't')), "не gzip/tar: gzip: invalid header"},
      {home.file("a.zip"), "не gzip/tar: gzip: invalid header"},
      {tarOf("bare.tar"), "не gzip/tar: gzip: invalid header"},
      {put("stub", "\x1f\x8b\x08"), "не gzip/tar: gzip: unexpected EOF"},
      {gzipOf("empty.gz", ""), "в архиве нет бинарника TOLVO-VPN"},
      {gzipOf("words.gz", std::string(300 * 1024, 'w')), ""},
  };
  for (const auto& b : bad) {
    auto got = extractLinuxBinary(b.path);
    ASSERT_FALSE(got.ok()) << b.path;
    if (!b.error.empty()) {
      EXPECT_EQ(got.error().text(), b.error) << b.path;
    } else {
      EXPECT_EQ(got.error().text().find("gzip/tar"), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text(), "в архиве нет бинарника TOLVO-VPN");
    }
  }

  struct Kind {
    std::string data;
    bool appImage;
  } kinds[] = {
      {appImageMarked(256 * 1024), true},
      {appImageMarked(256 * 1024 - 1), false},
      {elf(300 * 1024, 'e') + "runtime AppImage", true},
      {elf(300 * 1024, 'e'), false},
  };
  for (const auto& k : kinds) EXPECT_EQ(isAppImagePayload(put("k", k.data)), k.appImage) << k.data.size();
  EXPECT_FALSE(isAppImagePayload(home.file("missing")));
}

TEST_F(InstallTest, ScriptQuotesEveryPathAsOneWord) {
  for (std::string path : {"/a b/c", "/x/$HOME/`id`/it's"}) {
    // The arguments are target, new file, old pid 4242, and true to have the script move the new
    // file over the target.
    std::string s = linuxRelaunchScript(path, path + ".new", 4242, true);
    EXPECT_NE(s.find("OLDPID=4242\n"), std::string::npos);
    // Printed back by the shell itself, the quoted word is the path unchanged.
    auto r = base::runProgram({"/bin/sh", "-c", "printf %s " + shellQuote(path)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, path);
    EXPECT_NE(s.find("TARGET=" + shellQuote(path) + "\n"), std::string::npos);
    EXPECT_NE(
        s.find("  if mv -f " + shellQuote(path + ".new") + " " + shellQuote(path) + " 2>/dev/null; then\n"),
        std::string::npos);
  }
  // Without a new file and with false, the script has no move. It sleeps, waits while `ss` shows
  // port 17888 listening, and starts the target with nohup.
  std::string plain = linuxRelaunchScript("/t", "", 1, false);
  EXPECT_EQ(plain.find("mv -f"), std::string::npos);
  EXPECT_NE(plain.find("sleep 0.4\nok=1\n\n# Wait until local API port is free"), std::string::npos);
  EXPECT_NE(plain.find("    ss -ltn 2>/dev/null | grep -qE ':17888\\b' || break\n"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("nohup \"$TARGET\" >/dev/null 2>&1 &\nexit 0\n"));
}

TEST_F(InstallTest, AppImageTargetsThatCannotTakeIt) {
  std::string payload = put("p.AppImage", appImageMarked(300 * 1024));
  // A target under `/tmp/.mount_` is refused as read-only before anything is written.
  auto st = applyAppImageUpdate(payload, "/tmp/.mount_abc/TOLVO-VPN-x86_64.AppImage");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "цель AppImage в /tmp/.mount_ (read-only)");
  if (::geteuid() != 0) {
    // The home folder itself is the last default; when it is the target too, nothing is left.
    const std::string target = home.file("TOLVO-VPN-x86_64.AppImage");
    ::chmod(home.path().c_str(), 0555);
    st = applyAppImageUpdate(payload, target);
    ::chmod(home.path().c_str(), 0755);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "нет прав записи в " + target);
  }
  // A bare executable running from an AppImage is refused.
  ::setenv("APPIMAGE", home.file("TOLVO-VPN-x86_64.AppImage").c_str(), 1);
  // `APPIMAGE` is set and the exe sits inside a mount, so a bare ELF payload is refused in favour
  // of an AppImage.
  st = applyLinuxUpdate(put("bare", elf(200 * 1024, 'b')), "/tmp/.mount_xyz/usr/bin/tolvo-vpn");
  ::unsetenv("APPIMAGE");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "сервер отдал не AppImage — нужен /app/*.AppImage");
}

// The old build installs a new one over itself and ends; the relaunch script, run for real by
// /bin/sh, starts the new build, which settles the records.
class RelaunchTest : public InstallTest {
 protected:
  // The folder name holds a space, single quotes, `$` and backticks, so every relaunch path must
  // survive shell quoting.
  const std::string weird = "dir with 'q' $X `b`";
  std::string dummy() {
    auto b = base::readFile(TOLVO_DUMMY_BUILD);
    EXPECT_TRUE(b.ok());
    return b.valueOr("");
  }
  std::string updates() { return home.file(".tolvo-vpn-client/update"); }
  base::Child runOld(const std::string& exe, const std::string& payload, const std::string& killAt = "",
                     std::vector<std::string> env = {}) {
    // The payload, and the optional step at which to die, reach the old build through its
    // environment; its output goes to old.log.
    env.push_back("TOLVO_DUMMY_PAYLOAD=" + payload);
    if (!killAt.empty()) env.push_back("TOLVO_DUMMY_KILL_AT=" + killAt);
    auto c = base::Child::spawn({.argv = {exe}, .extraEnv = env, .outputPath = home.file("old.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  std::string starts() { return home.exists("starts.log") ? home.read("starts.log") : ""; }
  // The application folder exists at 0700 before the old build runs.
  void SetUp() override { ASSERT_TRUE(base::ensureDir(home.file(".tolvo-vpn-client"), 0700).ok()); }
};

TEST_F(RelaunchTest, BareExecutableIsSwappedAndRestarted) {
  const std::string oldBuild = dummy(), newBuild = oldBuild + "new build tail";
  home.write(weird + "/TOLVO-VPN", oldBuild, 0755);
  const std::string exe = home.file(weird + "/TOLVO-VPN");
  auto old = runOld(exe, put("payload.bin", newBuild));
  EXPECT_EQ(old.wait(60'000), 0) << home.read("old.log");
  ASSERT_TRUE(testkit::waitFor([&] { return !starts().empty(); }, std::chrono::seconds(60)));
  // The part after the first space at or after offset 8 is the started path, which must be the
  // swapped executable.
  EXPECT_EQ(starts().substr(starts().find(' ', 8) + 1), exe + "\n");
  EXPECT_TRUE(home.read(weird + "/TOLVO-VPN") == newBuild);
  EXPECT_EQ(home.mode(weird + "/TOLVO-VPN"), 0755u);
  // The relaunch script is written at 0700, and no `.old` or `.new` is left beside the build.
  EXPECT_EQ(home.mode(".tolvo-vpn-client/apply-linux.sh"), 0700u);
  EXPECT_FALSE(home.exists(weird + "/TOLVO-VPN.old"));
  EXPECT_FALSE(home.exists(weird + "/TOLVO-VPN.new"));
  EXPECT_FALSE(readOtaPending(updates()));
  EXPECT_FALSE(readOtaBackoff(updates()));
}

TEST_F(RelaunchTest, AppImageIsMovedOverItsTargetAfterTheOldProcessEnds) {
  const std::string bare = dummy(), image = bare + std::string(600, 'z') + "AppImage";
  home.write("bin/tolvo-vpn", bare, 0755);
  home.write(weird + "/TOLVO-VPN-x86_64.AppImage", bare + "old image AppImage", 0755);
  const std::string target = home.file(weird + "/TOLVO-VPN-x86_64.AppImage");
  // `ARGV0` names the AppImage, so the image payload goes there while the bare executable that ran
  // stays as it was.
  auto old = runOld(home.file("bin/tolvo-vpn"), put("payload.bin", image), "", {"ARGV0=" + target});
  EXPECT_EQ(old.wait(60'000), 0) << home.read("old.log");
  ASSERT_TRUE(testkit::waitFor([&] { return !starts().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(starts().substr(starts().find(' ', 8) + 1), target + "\n");
  EXPECT_TRUE(home.read(weird + "/TOLVO-VPN-x86_64.AppImage") == image);
  EXPECT_FALSE(home.exists(weird + "/TOLVO-VPN-x86_64.AppImage.new"));
  EXPECT_TRUE(home.read("bin/tolvo-vpn") == bare);
  // The target is remembered with a newline, mode 0600, for later path resolution.
  EXPECT_EQ(home.read(".tolvo-vpn-client/appimage_path"), target + "\n");
  EXPECT_EQ(home.mode(".tolvo-vpn-client/appimage_path"), 0600u);
  // The new image identifies itself by ARGV0, so its digest settles the records.
  EXPECT_FALSE(readOtaPending(updates()));
}

TEST_F(RelaunchTest, AKillAtAnyStepLeavesAWholeBuildThatSettlesAtItsStart) {
  const std::string oldBuild = dummy(), newBuild = oldBuild + "new build tail";
  for (const char* step : {"start", "new-written", "old-kept", "swapped"}) {
    SCOPED_TRACE(step);
    ::unlink(home.file("starts.log").c_str());
    home.write(weird + "/TOLVO-VPN", oldBuild, 0755);
    const std::string exe = home.file(weird + "/TOLVO-VPN");
    auto old = runOld(exe, put("payload.bin", newBuild), step);
    // Killing the old build at a chosen step gives exit status 128 plus the signal number.
    EXPECT_EQ(old.wait(60'000), 128 + SIGKILL);
    std::string now = home.read(weird + "/TOLVO-VPN");
    // At every step the file in place is one whole build, never a mix of old and new bytes.
    EXPECT_TRUE(now == oldBuild || now == newBuild);
    // The next start, by hand.
    auto next = base::Child::spawn({.argv = {exe}});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->wait(60'000), 0);
    EXPECT_NE(starts().find(exe), std::string::npos);
    EXPECT_FALSE(home.exists(weird + "/TOLVO-VPN.old"));
    EXPECT_FALSE(home.exists(weird + "/TOLVO-VPN.new"));
    // A new build in place clears the records; the old one still running turns them into a back-off.
    if (now == newBuild) {
      EXPECT_FALSE(readOtaPending(updates()));
    } else {
      EXPECT_TRUE(readOtaPending(updates()));
      EXPECT_TRUE(readOtaBackoff(updates()));
    }
    // Both records are cleared so the next step starts clean.
    clearOtaPending(updates());
    clearOtaBackoff(updates());
  }
}

TEST_F(RelaunchTest, WithoutSsOrNetstatTheScriptStillStartsTheTarget) {
  // Only the programs the script needs, the real ones, but neither ss nor netstat.
  testkit::FakeBin bin;
  // Real tools are linked into a folder that becomes the only `PATH`, with neither `ss` nor
  // `netstat`, so the port wait must not block the relaunch.
  for (const char* p : {"mv", "chmod", "sleep", "seq", "grep", "nohup"}) {
    std::string real = base::lookPath(p);
    ASSERT_FALSE(real.empty()) << p;
    ASSERT_EQ(::symlink(real.c_str(), (bin.dir() + "/" + p).c_str()), 0);
  }
  const std::string oldBuild = dummy();
  home.write(weird + "/TOLVO-VPN", oldBuild, 0755);
  const std::string exe = home.file(weird + "/TOLVO-VPN");
  auto old = runOld(exe, put("payload.bin", oldBuild + "tail"), "", {"PATH=" + bin.dir()});
  EXPECT_EQ(old.wait(60'000), 0) << home.read("old.log");
  ASSERT_TRUE(testkit::waitFor([&] { return !starts().empty(); }, std::chrono::seconds(60)));
  EXPECT_NE(starts().find(exe), std::string::npos);
}

}  // namespace
}  // namespace tolvo::selfupdate
