/*
 * Tests the sealed state store in the app folder. sealStateJSON writes state.json.enc as a
 * seven-byte magic line, a 12-byte nonce, the ciphertext and a 16-byte tag, using a 32-byte
 * state.key. openStateJSON reads that file back, and it moves an older plain state.json into the
 * sealed file. Damaged sealed files and keys are reported and left byte for byte as they were. The
 * identity files are checked too, as is how the app folder is found and which existing folder is
 * accepted.
 */
#include "app/sealed_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/state.h"
#include "kit/temp_home.h"

namespace tolvo::app {
namespace {

// Each test gets a fresh temporary home with the app folder already made; rel gives paths relative
// to that home, which is what the home helpers take.
class SealedState : public ::testing::Test {
 protected:
  testkit::TempHome home;
  std::string dir = home.file(".tolvo-vpn-client");
  void SetUp() override { std::filesystem::create_directories(dir); }
  std::string rel(const std::string& name) const { return ".tolvo-vpn-client/" + name; }
};

TEST_F(SealedState, RoundTripWithAFreshNonceEachSave) {
  const std::string plain = "{\n  \"subs\": null\n}";
  ASSERT_TRUE(sealStateJSON(dir, plain).ok());
  const std::string first = home.read(rel("state.json.enc"));
  ASSERT_TRUE(sealStateJSON(dir, plain).ok());
  const std::string second = home.read(rel("state.json.enc"));

  EXPECT_EQ(first.substr(0, 7), "TOLVO1\n");
  // The plaintext is 18 bytes, so the file is 7 + 12 + 18 + 16 = 53 bytes; the sealed text adds no
  // padding.
  EXPECT_EQ(first.size(), 7 + 12 + plain.size() + 16);
  EXPECT_EQ(first.size(), second.size());
  // The same plaintext sealed twice gives different bytes after the magic, because each save draws
  // a new nonce.
  EXPECT_NE(first.substr(7), second.substr(7));
  EXPECT_EQ(home.mode(rel("state.json.enc")), 0600u);
  EXPECT_EQ(home.mode(rel("state.key")), 0600u);
  EXPECT_EQ(home.read(rel("state.key")).size(), 32u);
  EXPECT_FALSE(home.exists(rel("state.json.enc.tmp")));
  EXPECT_EQ(openStateJSON(dir).value(), plain);
}

TEST_F(SealedState, DamagedFilesFailCleanlyAndStayUntouched) {
  ASSERT_TRUE(sealStateJSON(dir, "{}").ok());
  const std::string good = home.read(rel("state.json.enc"));
  struct Case {
    const char* name;
    std::string content;
  };
  std::string flipped = good;
  // Flipping the low bit of the last byte changes the tag, so authentication must fail.
  flipped.back() ^= 1;
  // 25 bytes is below the 7 + 12 + 16 = 35 a sealed file needs even with an empty plaintext.
  const Case cases[] = {
      {"no magic", "TOLVO2\n" + good.substr(7)},
      {"too short for nonce and tag", good.substr(0, 25)},
      {"only the magic", "TOLVO1\n"},
      {"tag does not match", flipped},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    home.write(rel("state.json.enc"), c.content, 0600);
    auto r = openStateJSON(dir);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "повреждённый encrypted state") << c.name;
    // A failed open must not rewrite or remove the damaged file.
    EXPECT_EQ(home.read(rel("state.json.enc")), c.content) << c.name;
  }
}

TEST_F(SealedState, KeyOfTheWrongLengthIsNeverOverwritten) {
  ASSERT_TRUE(sealStateJSON(dir, "{}").ok());
  const std::string sealed = home.read(rel("state.json.enc"));
  // Far past any read limit too: still the damaged-key text, not a read error.
  for (const std::string& badKey : {std::string(31, 'k'), std::string(33, 'k'), std::string(2 << 20, 'k')}) {
    home.write(rel("state.key"), badKey, 0600);
    EXPECT_FALSE(openStateJSON(dir).ok());
    // Neither loading the key nor saving replaces a key of the wrong size; the save error wraps
    // the key error's text after its own prefix.
    auto key = loadOrCreateStateKey(dir);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), "state.key повреждён или не расшифровывается — не перезаписываю")
        << badKey.size();
    auto saved = saveStateEncrypted(dir, defaultState());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(),
              "не удалось сохранить state (шифрование): state.key повреждён или не расшифровывается — не "
              "перезаписываю");
    EXPECT_EQ(home.read(rel("state.key")), badKey);
    EXPECT_EQ(home.read(rel("state.json.enc")), sealed);
  }
}

TEST_F(SealedState, ShortSealedFileWithTheMagicStillMakesAMissingKey) {
  struct Case {
    size_t size;
    bool keyMade;
  };
  // 19 bytes is just the magic and a 12-byte nonce, and then no key is made. From 20 bytes on a
  // missing key is created, even at 34 bytes, one byte short of the 35 that a tag would need.
  const Case cases[] = {{19, false}, {20, true}, {34, true}, {35, true}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/state.key");
    home.write(rel("state.json.enc"), "TOLVO1\n" + std::string(c.size - 7, 'x'), 0600);
    auto r = openStateJSON(dir);
    ASSERT_FALSE(r.ok()) << c.size;
    EXPECT_EQ(r.error().text(), "повреждённый encrypted state") << c.size;
    EXPECT_EQ(home.exists(rel("state.key")), c.keyMade) << c.size;
  }
}

TEST_F(SealedState, PlainStateMigrates) {
  // The plain file is returned, then removed. The second open must read the same text back from
  // the sealed file that took its place.
  home.write(rel("state.json"), "{\"mode\":\"proxy\"}", 0644);
  EXPECT_EQ(openStateJSON(dir).value(), "{\"mode\":\"proxy\"}");
  EXPECT_FALSE(home.exists(rel("state.json")));
  EXPECT_EQ(openStateJSON(dir).value(), "{\"mode\":\"proxy\"}");
}

TEST_F(SealedState, NoStateAtAllIsAMissingFile) {
  auto r = openStateJSON(dir);
  ASSERT_FALSE(r.ok());
  // With neither file present, the error has the NotFound kind rather than the damaged-state text.
  EXPECT_EQ(r.error().kind(), base::ErrorKind::NotFound);
}

// Eight threads ask for the key at once; all must get the one key that ends up on disk.
TEST_F(SealedState, KeyCreatedOnceEvenWhenRacing) {
  std::vector<std::string> keys(8);
  std::vector<std::thread> ts;
  for (auto& k : keys) ts.emplace_back([&] { k = loadOrCreateStateKey(dir).value(); });
  for (auto& t : ts) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(home.read(rel("state.key")), keys[0]);
}

TEST_F(SealedState, IdentityFiles) {
  struct Case {
    const char* file;
    std::string existing;  // empty: no file
    bool kept;
  };
  // An existing api_token is kept from 16 characters on, and a device_id from 8 bytes on; a
  // shorter or missing file is replaced with a new value.
  const Case cases[] = {
      {"api_token", "abcdefghijklmnop\n", true},  // 16 characters
      {"api_token", "abcdefghijklmno\n", false},  // 15 characters
      {"api_token", "", false},
      {"device_id", "12345678\n", true},  // any form of more than 7 bytes
      {"device_id", "1234567", false},
      // Longer than any real value yet well inside the read limit: kept, never replaced.
      {"api_token", std::string(5000, 't') + "\n", true},
      {"device_id", "desk-" + std::string(70000, 'd') + "\n", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/" + c.file);
    if (!c.existing.empty()) home.write(rel(c.file), c.existing, 0600);
    const bool token = std::string(c.file) == "api_token";
    std::string got = token ? ensureAPISecret(dir) : ensureDeviceID(dir);
    if (c.kept) {
      // The returned value drops the trailing newline that the file holds.
      EXPECT_EQ(got + "\n", c.existing) << c.file;
      continue;
    }
    EXPECT_EQ(home.read(rel(c.file)), got + "\n") << c.file;
    EXPECT_EQ(home.mode(rel(c.file)), 0600u);
    if (token) {
      EXPECT_EQ(got.size(), 32u);
    } else {
      // A new device id is "desk-" followed by 24 characters, 29 in all.
      EXPECT_EQ(got.size(), 29u);
      EXPECT_EQ(got.substr(0, 5), "desk-");
    }
    // The generated part is letters and digits only.
    const std::string body = token ? got : got.substr(5);
    EXPECT_EQ(body.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
}

TEST(AppDir, FollowsHomeElseThePasswordDatabase) {
  testkit::TempHome home;
  // With HOME set, the folder is under HOME; once HOME is unset, it falls back to the home folder
  // from the password database.
  EXPECT_EQ(appDir(), home.path() + "/.tolvo-vpn-client");
  ::unsetenv("HOME");
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(appDir(), std::string(pw->pw_dir) + "/.tolvo-vpn-client");
}

TEST(AppDir, OnlyAPrivateFolderOfOurOwnIsTaken) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;  // builds what stands at dir
    bool taken;
    const char* reason;  // part of the refusal's text
  };
  // A missing folder or one readable by others is taken and left at mode 0700. A group- or
  // world-writable folder is refused with its mode in the text, and so are a symlink and a plain
  // file.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true, ""},
      {"private", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, true, ""},
      {"readable by others", [](const std::string& d) { ::mkdir(d.c_str(), 0755), ::chmod(d.c_str(), 0755); },
       true, ""},
      {"writable by others", [](const std::string& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0777); },
       false, "0777"},
      {"writable by the group",
       [](const std::string& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0770); }, false, "0770"},
      {"a link to a private folder",
       [](const std::string& d) {
         ::mkdir((d + "-real").c_str(), 0700);
         ::symlink((d + "-real").c_str(), d.c_str());
       },
       false, "не каталог"},
      {"a file", [](const std::string& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0600)); }, false,
       "не каталог"},
  };
  for (const auto& c : cases) {
    testkit::TempHome home;
    const std::string dir = home.file(".tolvo-vpn-client");
    c.make(dir);
    auto st = ensureAppDir(dir);
    EXPECT_EQ(st.ok(), c.taken) << c.name;
    if (c.taken) {
      // lstat is used so that a symlink at dir would not pass as a directory here.
      struct stat sb {};
      ASSERT_EQ(::lstat(dir.c_str(), &sb), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(sb.st_mode)) << c.name;
      EXPECT_EQ(sb.st_mode & 07777, 0700u) << c.name;
    } else {
      EXPECT_NE(st.error().text().find(c.reason), std::string::npos) << c.name << ": " << st.error().text();
    }
  }
}

TEST(AppDir, AFolderOfAnotherUserIsRefused) {
  // Handing the folder to another user needs chown, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  testkit::TempHome home;
  const std::string dir = home.file(".tolvo-vpn-client");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto st = ensureAppDir(dir);
  ASSERT_FALSE(st.ok());
  // The refusal text names the folder's other owner, whatever its mode is.
  EXPECT_NE(st.error().text().find("принадлежит другому пользователю"), std::string::npos)
      << st.error().text();
}

}  // namespace
}  // namespace tolvo::app
