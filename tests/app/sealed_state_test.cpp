#include "app/sealed_state.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "kit/temp_home.h"

namespace tolvo::app {
namespace {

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
  EXPECT_EQ(first.size(), 7 + 12 + plain.size() + 16);
  EXPECT_EQ(first.size(), second.size());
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
  flipped.back() ^= 1;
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
    EXPECT_EQ(home.read(rel("state.json.enc")), c.content) << c.name;
  }
}

TEST_F(SealedState, KeyOfTheWrongLengthIsNeverOverwritten) {
  ASSERT_TRUE(sealStateJSON(dir, "{}").ok());
  const std::string sealed = home.read(rel("state.json.enc"));
  const std::string shortKey(31, 'k');
  home.write(rel("state.key"), shortKey, 0600);

  EXPECT_FALSE(openStateJSON(dir).ok());
  auto saved = saveStateEncrypted(dir, defaultState());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(),
            "не удалось сохранить state (шифрование): state.key повреждён или не расшифровывается — не перезаписываю");
  EXPECT_EQ(home.read(rel("state.key")), shortKey);
  EXPECT_EQ(home.read(rel("state.json.enc")), sealed);
}

TEST_F(SealedState, PlainStateMigrates) {
  home.write(rel("state.json"), "{\"mode\":\"proxy\"}", 0644);
  EXPECT_EQ(openStateJSON(dir).value(), "{\"mode\":\"proxy\"}");
  EXPECT_FALSE(home.exists(rel("state.json")));
  EXPECT_EQ(openStateJSON(dir).value(), "{\"mode\":\"proxy\"}");
}

TEST_F(SealedState, NoStateAtAllIsAMissingFile) {
  auto r = openStateJSON(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::NotFound);
}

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
  const Case cases[] = {
      {"api_token", "abcdefghijklmnop\n", true},  // 16 characters
      {"api_token", "abcdefghijklmno\n", false},  // 15 characters
      {"api_token", "", false},
      {"device_id", "12345678\n", true},          // any form of more than 7 bytes
      {"device_id", "1234567", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/" + c.file);
    if (!c.existing.empty()) home.write(rel(c.file), c.existing, 0600);
    const bool token = std::string(c.file) == "api_token";
    std::string got = token ? ensureAPISecret(dir) : ensureDeviceID(dir);
    if (c.kept) {
      EXPECT_EQ(got + "\n", c.existing) << c.file;
      continue;
    }
    EXPECT_EQ(home.read(rel(c.file)), got + "\n") << c.file;
    EXPECT_EQ(home.mode(rel(c.file)), 0600u);
    if (token) {
      EXPECT_EQ(got.size(), 32u);
    } else {
      EXPECT_EQ(got.size(), 29u);
      EXPECT_EQ(got.substr(0, 5), "desk-");
    }
    const std::string body = token ? got : got.substr(5);
    EXPECT_EQ(body.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
}

TEST(AppDir, FollowsHome) {
  testkit::TempHome home;
  EXPECT_EQ(appDir(), home.path() + "/.tolvo-vpn-client");
  ::unsetenv("HOME");
  EXPECT_EQ(appDir(), ".tolvo-vpn-client");
}

}  // namespace
}  // namespace tolvo::app
