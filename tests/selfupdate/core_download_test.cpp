// The core provisioning wired to the verified download, against a loopback release host.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "kit/release_host.h"
#include "kit/temp_home.h"
#include "links/core_provision.h"
#include "selfupdate/verified_download.h"

namespace tolvo::selfupdate {
namespace {

using testkit::ReleaseHost;
using testkit::ZipEntry;

// Each test gets its own loopback release host and home. The digests, CA and connect map all come
// from the host that `serve` builds.
class CoreDownloadTest : public ::testing::Test {
 protected:
  // `serve` must run before `ensure`, because the provisioning it fills holds the download
  // function, the host base and the digest table.
  void serve(const std::vector<ZipEntry>& archive) {
    host = std::make_unique<ReleaseHost>(ca, archive, home.path());
    ASSERT_TRUE(base::ensureDir(appDir, 0700).ok());  // the application folder exists before any task
    // The CA is written so the pinned download trusts the certificate the loopback host presents.
    ASSERT_TRUE(base::writeFileAtomic(home.file("ca.pem"), ca.certPem(), 0600).ok());
    settings.caFile = home.file("ca.pem");
    settings.connectMap = host->connectMap();
    digests = host->digests();
    provisioning.download = coreDownload(settings);
    provisioning.releaseHost = host->base();
    // A pointer to the member is stored, so tests that edit `digests` after `serve` change what
    // the next `ensure` checks.
    provisioning.digests = &digests;
    // TUN capability reapplication is recorded instead of run. It returns `capsResult`, which
    // starts out ok.
    provisioning.reapplyTunCaps = [this](const std::string& dir) -> base::Status {
      capsCalls.push_back(dir);
      return capsResult;
    };
  }

  base::Status ensure() { return links::ensureXray(appDir, provisioning); }

  testkit::TempHome home;
  testkit::TestCA ca;
  std::unique_ptr<ReleaseHost> host;
  subscription::PinnedClientSettings settings;
  std::map<std::string, std::string> digests;
  links::CoreProvisioning provisioning;
  std::vector<std::string> capsCalls;
  base::Status capsResult;
  std::string appDir = home.file("app");
};

TEST_F(CoreDownloadTest, InstallsTheStandInCoreThenSkipsTheDownload) {
  serve(testkit::standInCoreArchive());
  auto s = ensure();
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The first run makes one release request and one download. The archive is removed after
  // unpacking, the tag file is written, and capabilities are reapplied once for the app folder.
  EXPECT_EQ(host->releaseRequests(), 1);
  EXPECT_EQ(host->downloads(), 1);
  EXPECT_EQ(home.mode("app/xray"), 0755u);
  EXPECT_EQ(home.mode("app/xray/xray"), 0755u);
  EXPECT_EQ(home.read("app/xray/.pinned_tag"), "v26.7.28\n");
  EXPECT_EQ(home.mode("app/xray/.pinned_tag"), 0644u);
  EXPECT_TRUE(home.exists("app/xray/geoip.dat"));
  EXPECT_FALSE(home.exists("app/xray.zip"));
  EXPECT_EQ(capsCalls, std::vector<std::string>{appDir});
  auto run = base::runProgram({links::xrayPath(appDir), "version"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "Xray 26.7.28 (tolvo stand-in)\n");

  // With the tag matching, a second run neither downloads nor reapplies capabilities.
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(host->downloads(), 1);
  EXPECT_EQ(capsCalls.size(), 1u);
}

TEST_F(CoreDownloadTest, ARunningCoreIsReplacedWithoutBeingTouched) {
  serve(testkit::standInCoreArchive());
  std::filesystem::create_directories(home.file("app/xray"));
  // A copy of sleep sits in the core's place, under an older tag, and is kept running.
  std::filesystem::copy_file("/bin/sleep", links::xrayPath(appDir));
  home.write("app/xray/.pinned_tag", "v26.7.27\n");
  auto running = base::Child::spawn({.argv = {links::xrayPath(appDir), "30"}});
  ASSERT_TRUE(running.ok());
  const std::string oldBytes = home.read("app/xray/xray");

  auto s = ensure();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(running->running());
  // The running process still has its own file, whole.
  auto exe = base::readFile("/proc/" + std::to_string(running->pid()) + "/exe", 64 << 20);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, oldBytes);
  auto run = base::runProgram({links::xrayPath(appDir), "version"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "Xray 26.7.28 (tolvo stand-in)\n");
  EXPECT_EQ(home.mode("app/xray/xray"), 0755u);
  // Unpacking stages into a `.unpack` folder, which must not outlive a successful run.
  for (const auto& e : std::filesystem::directory_iterator(home.file("app/xray")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".unpack")) << "a staging folder was left behind";
  running->kill();
}

TEST_F(CoreDownloadTest, AFailedUnpackingLeavesTheInstalledCoreWhole) {
  auto archive = testkit::standInCoreArchive();
  // The extra entry climbs out of the target folder, so unpacking fails after the download
  // succeeded.
  archive.push_back({ZipEntry::File, "../../evil", "x", 0644});
  serve(archive);
  home.write("app/xray/xray", "the old core", 0755);
  home.write("app/xray/geoip.dat", "old geo", 0644);
  auto s = ensure();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "zip-slip: ../../evil");
  EXPECT_EQ(home.read("app/xray/xray"), "the old core");
  EXPECT_EQ(home.read("app/xray/geoip.dat"), "old geo");
  // Only the two old files remain, so nothing from the failed unpacking was moved in.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.file("app/xray")), {}), 2);
}

TEST_F(CoreDownloadTest, TagFileDecidesWhetherToDownloadAgain) {
  serve(testkit::standInCoreArchive());
  ASSERT_TRUE(ensure().ok());
  struct Case {
    const char* tag;  // nullptr: no tag file
    int downloads;
  } cases[] = {{"v26.7.28 \n\n", 0}, {"\tv26.7.28", 0}, {nullptr, 1}, {"v26.7.27\n", 1}, {"V26.7.28\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag ? c.tag : "(none)");
    std::filesystem::remove(home.file("app/xray/.pinned_tag"));
    if (c.tag) home.write("app/xray/.pinned_tag", c.tag);
    int before = host->downloads();
    ASSERT_TRUE(ensure().ok());
    EXPECT_EQ(host->downloads() - before, c.downloads);
  }
}

TEST_F(CoreDownloadTest, DigestMismatchKeepsNothing) {
  serve(testkit::standInCoreArchive());
  // 64 'a' characters are well-formed but wrong, so the download fails its digest check. Neither
  // the archive nor a core is kept, and capabilities are not touched.
  digests["Xray-linux-64.zip"] = std::string(64, 'a');
  auto s = ensure();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "не удалось скачать xray: SHA256 не совпал");
  EXPECT_FALSE(home.exists("app/xray.zip"));
  EXPECT_FALSE(home.exists("app/xray/xray"));
  EXPECT_TRUE(capsCalls.empty());
}

TEST_F(CoreDownloadTest, NoDigestMeansNoDownload) {
  serve(testkit::standInCoreArchive());
  // An empty table, a blank digest, and a digest only for another architecture's archive are all
  // refused before any request reaches the host.
  for (auto table :
       {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"Xray-linux-64.zip", "  "}},
        std::map<std::string, std::string>{{"Xray-linux-arm64-v8a.zip", std::string(64, 'b')}}}) {
    digests = table;
    auto s = ensure();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "нет pinned SHA для Xray-linux-64.zip");
  }
  EXPECT_EQ(host->releaseRequests(), 0);
}

TEST_F(CoreDownloadTest, ArchiveWithoutTheCoreAtTopLevel) {
  auto archive = testkit::standInCoreArchive();
  // Moving the first entry into a subfolder leaves no core at the top level. The run fails before
  // a tag is written or capabilities reapplied.
  archive[0].name = "bin/xray";
  serve(archive);
  auto s = ensure();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "xray не найден после распаковки");
  EXPECT_FALSE(home.exists("app/xray/.pinned_tag"));
  EXPECT_TRUE(capsCalls.empty());
}

TEST_F(CoreDownloadTest, ZipSlipStopsAndKeepsTheArchive) {
  auto archive = testkit::standInCoreArchive();
  // Unlike a failure during staging, the archive is kept here and nothing is written to the
  // sibling folder.
  archive.push_back({ZipEntry::File, "../xray2/evil", "x", 0644});
  serve(archive);
  auto s = ensure();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "zip-slip: ../xray2/evil");
  EXPECT_FALSE(home.exists("app/xray2"));
  EXPECT_TRUE(home.exists("app/xray.zip"));
  EXPECT_FALSE(home.exists("app/xray/.pinned_tag"));
}

TEST_F(CoreDownloadTest, CapabilityFailureIsReportedAfterTheInstall) {
  serve(testkit::standInCoreArchive());
  // The core is installed and tagged before capabilities are applied. A failure there is reported
  // as such, and the tag still stops a fresh download next time.
  capsResult = base::Error("setcap отказал");
  auto s = ensure();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "xray обновлён, но TUN-права не применились: setcap отказал");
  EXPECT_EQ(home.read("app/xray/.pinned_tag"), "v26.7.28\n");
}

TEST_F(CoreDownloadTest, ConcurrentRunsDownloadOnce) {
  serve(testkit::standInCoreArchive());
  std::atomic<int> ok{0};
  std::vector<std::thread> runs;
  // Three concurrent runs all succeed, yet the host sees one download and capabilities are applied
  // once.
  for (int i = 0; i < 3; ++i) runs.emplace_back([&] { ok += ensure().ok(); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(host->downloads(), 1);
  EXPECT_EQ(capsCalls.size(), 1u);
}

}  // namespace
}  // namespace tolvo::selfupdate
