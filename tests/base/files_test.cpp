#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/temp_home.h"

namespace tolvo::base {
namespace {

TEST(Files, AtomicWriteSetsTheExactModeUnderAnyUmask) {
  testkit::TempHome home;
  mode_t old = ::umask(0077);
  ASSERT_TRUE(writeFileAtomic(home.file("a"), "one", 0644).ok());
  ::umask(old);
  EXPECT_EQ(home.read("a"), "one");
  EXPECT_EQ(home.mode("a"), 0644u);

  home.write("b", "loose", 0666);
  ASSERT_TRUE(writeFileAtomic(home.file("b"), "tight", 0600).ok());
  EXPECT_EQ(home.read("b"), "tight");
  EXPECT_EQ(home.mode("b"), 0600u);
}

TEST(Files, AtomicWriteLeavesNoTemporaryBehind) {
  testkit::TempHome home;
  ASSERT_TRUE(writeFileAtomic(home.file("f"), "x", 0600).ok());
  ASSERT_TRUE(writeFileAtomic(home.file("g"), "y", 0600, home.file("g.tmp")).ok());
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(Files, EnsureDirCreatesParentsAndTightensAnExistingFolder) {
  testkit::TempHome home;
  ASSERT_TRUE(ensureDir(home.file("a/b/c"), 0700).ok());
  EXPECT_EQ(home.mode("a/b/c"), 0700u);
  ::chmod(home.file("a/b/c").c_str(), 0777);
  ASSERT_TRUE(ensureDir(home.file("a/b/c"), 0700).ok());
  EXPECT_EQ(home.mode("a/b/c"), 0700u);
  home.write("plain", "x");
  EXPECT_FALSE(ensureDir(home.file("plain"), 0700).ok());
}

TEST(Files, ReadFileKindsAndLimit) {
  testkit::TempHome home;
  auto missing = readFile(home.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  home.write("big", std::string(100, 'x'));
  EXPECT_FALSE(readFile(home.file("big"), 99).ok());
  EXPECT_EQ(readFile(home.file("big"), 100).value().size(), 100u);
}

}  // namespace
}  // namespace tolvo::base
