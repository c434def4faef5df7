#include "links/core_provision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kit/temp_home.h"
#include "kit/zip_archive.h"

namespace tolvo::links {
namespace {

using testkit::ZipEntry;

TEST(CoreProvision, ExpectedDigestComesFromTheTable) {
  auto builtin = xrayExpectedSHA();
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(*builtin, "8195d909f1109b8f3d99eefe401a3c451d7bf4af71f24d3815420f77e5dd2a40");
  auto trimmed = xrayExpectedSHA({{"Xray-linux-64.zip", " abc \n"}});
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(*trimmed, "abc");
  for (auto table : {std::map<std::string, std::string>{}, {{"Xray-linux-64.zip", " "}}}) {
    auto r = xrayExpectedSHA(table);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "нет pinned SHA для Xray-linux-64.zip");
  }
}

class UnzipTest : public ::testing::Test {
 protected:
  base::Status unpack(const std::vector<ZipEntry>& entries) {
    testkit::writeZip(home.file("a.zip"), entries);
    return unzip(home.file("a.zip"), dest);
  }
  testkit::TempHome home;
  std::string dest = home.file("app/xray");
};

TEST_F(UnzipTest, UnpacksFoldersAndFilesStayingInside) {
  auto s = unpack({{ZipEntry::Dir, "data/", "", 0755},
                   {ZipEntry::File, "data/geoip.dat", "geo", 0644},
                   {ZipEntry::File, "data/../notes/../LICENSE", "lic", 0644},
                   {ZipEntry::File, "./xray", "core", 0755}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(home.read("app/xray/data/geoip.dat"), "geo");
  EXPECT_EQ(home.read("app/xray/LICENSE"), "lic");
  EXPECT_EQ(home.read("app/xray/xray"), "core");
}

TEST_F(UnzipTest, RefusedEntries) {
  struct Case {
    ZipEntry entry;
    const char* error;
    const char* outside;  // a path under HOME that must not appear
  } cases[] = {
      {{ZipEntry::File, "../evil", "x"}, "zip-slip: ../evil", "app/evil"},
      {{ZipEntry::File, "a/../../evil", "x"}, "zip-slip: a/../../evil", "app/evil"},
      {{ZipEntry::File, "../xray2/evil", "x"}, "zip-slip: ../xray2/evil", "app/xray2/evil"},
      {{ZipEntry::File, "/tmp/tolvo-abs-evil", "x"}, "zip-slip: /tmp/tolvo-abs-evil", "app/tmp"},
      {{ZipEntry::Symlink, "link", "/etc/passwd"}, "недопустимая запись архива: link", "app/xray/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    auto s = unpack({{ZipEntry::File, "first", "kept"}, c.entry, {ZipEntry::File, "after", "never"}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_FALSE(home.exists(c.outside));
    EXPECT_EQ(home.read("app/xray/first"), "kept");  // written before the failure, left in place
    EXPECT_FALSE(home.exists("app/xray/after"));
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/tolvo-abs-evil"));
}

TEST_F(UnzipTest, LinksAlreadyOnDiskAreNotFollowed) {
  home.write("outside/victim", "original");
  std::filesystem::create_directories(dest);
  std::filesystem::create_directory_symlink(home.file("outside"), home.file("app/xray/data"));
  std::filesystem::create_symlink(home.file("outside/victim"), home.file("app/xray/xray"));
  for (const char* name : {"data/geoip.dat", "xray"}) {
    SCOPED_TRACE(name);
    auto s = unpack({{ZipEntry::File, name, "payload"}});
    EXPECT_FALSE(s.ok());
  }
  EXPECT_EQ(home.read("outside/victim"), "original");
  EXPECT_FALSE(home.exists("outside/geoip.dat"));
}

TEST_F(UnzipTest, NotAnArchive) {
  home.write("a.zip", "plain text");
  EXPECT_FALSE(unzip(home.file("a.zip"), dest).ok());
  EXPECT_FALSE(unzip(home.file("missing.zip"), dest).ok());
  // A lone local header flagged with strong and directory encryption: libarchive fails without a
  // text of its own.
  std::string header("PK\x03\x04\x00\x00\x41\x20", 8);
  header.resize(30, '\0');
  home.write("cut.zip", header);
  auto cut = unzip(home.file("cut.zip"), dest);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "unzip: архив повреждён");
}

}  // namespace
}  // namespace tolvo::links
