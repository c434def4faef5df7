#include "subscription/decode.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tolvo::subscription {
namespace {

TEST(ParseUserInfo, Table) {
  struct Case {
    const char* value;
    int64_t expire, used, total;
  } cases[] = {
      {"upload=100; download=200; total=900; expire=700", 700, 300, 900},
      {" expire = 700 ;total=900;  download=200 ;upload=100 ", 700, 300, 900},
      {"", 0, 0, 0},
      {"upload=5;upload=6;download=1", 0, 12, 0},      // usage adds up
      {"total=1;total=2;expire=3;expire=4", 4, 0, 2},  // a later item replaces
      {"total=12abc;expire=x9;upload=-3", 0, -3, 12},  // the leading number only
      {"Total=5;EXPIRE=6;novalue;=7", 0, 0, 0},        // keys in exact case
      {"expire=+42", 42, 0, 0},
      // exponent forms give the integer part of the number; a plain fraction only its integer
      {"total=1.0737407502582E+15;upload=1e3;download=2.5E-1", 0, 1000, 1073740750258200},
      {"total=12.9;expire=7.5e0;upload=1E;download=3e+x", 7, 4, 12},
      {"total=.5E3;expire=-1.5E2", -150, 0, 0},
      {"total=9.3E+18;expire=-9.3E+18;upload=1E+400", INT64_MIN, INT64_MAX, INT64_MAX},  // saturated
      // the sum saturates too, either way
      {"upload=9223372036854775807;download=1", 0, INT64_MAX, 0},
      {"upload=-9223372036854775808;download=-1", 0, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    UserInfo u = parseUserInfo(c.value);
    EXPECT_EQ(u.expire, c.expire);
    EXPECT_EQ(u.used, c.used);
    EXPECT_EQ(u.total, c.total);
  }
}

TEST(CommaURLs, KeepsHttpEntriesAndUniqDropsRepeats) {
  auto list = parseCommaURLs(
      " https://a.example/sub/1 , ftp://x, HTTPS://caps.example,, http://b.example ,https://a.example/sub/1");
  EXPECT_EQ(list, (std::vector<std::string>{"https://a.example/sub/1", "http://b.example",
                                            "https://a.example/sub/1"}));
  EXPECT_TRUE(parseCommaURLs("   ").empty());
  EXPECT_EQ(uniqHTTPURLs({" https://a ", "https://a", "", "mailto:x", "http://b", "https://a "}),
            (std::vector<std::string>{"https://a", "http://b"}));
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The worst forms of each header a subscription host or mirror can send, each large enough that a
// reading which walks an exponent or compares every entry with every other would not end in time.
TEST(SubscriptionHeaders, WorstFormsReadInOnePass) {
  struct Usage {
    std::string value;
    int64_t expire, used, total;
  };
  const Usage usages[] = {
      {repeat("a=0e9999999;", 100'000) + "upload=5;download=7;total=9;expire=11", 11, 12, 9},
      {"upload=1e9999999999999999999999;download=0e99999999999999", 0, INT64_MAX, 0},
      {"total=" + std::string(1'000'000, '0') + "1e5;expire=-0." + std::string(1'000'000, '0') + "7e1000005",
       -70000, 0, 100000},
      {"total=1." + std::string(1'000'000, '0') + "e1000000;expire=" + std::string(1'000'000, '9'), INT64_MAX,
       0, INT64_MAX},
      {"upload=" + std::string(1'000'000, ' ') + "3" + std::string(1'000'000, ' '), 0, 3, 0},
  };
  for (const auto& u : usages) {
    SCOPED_TRACE(u.value.substr(0, 60));
    const UserInfo got = parseUserInfo(u.value);
    EXPECT_EQ(got.expire, u.expire);
    EXPECT_EQ(got.used, u.used);
    EXPECT_EQ(got.total, u.total);
  }

  // Mirrors come from the headers and from a body's directive lines, of which 4 MiB hold many.
  std::vector<std::string> mirrors;
  for (int i = 0; i < 600'000; ++i) mirrors.push_back("https://m" + std::to_string(i) + ".example");
  mirrors.push_back(" https://m7.example ");
  const auto uniq = uniqHTTPURLs(mirrors);
  ASSERT_EQ(uniq.size(), 600'000u);
  EXPECT_EQ(uniq[7], "https://m7.example");
  EXPECT_EQ(uniq.back(), "https://m599999.example");
  EXPECT_EQ(parseCommaURLs(std::string(1'000'000, ',') + "http://a.example" + std::string(1'000'000, ' ')),
            std::vector<std::string>{"http://a.example"});

  EXPECT_EQ(parseProfileTitle(std::string(1'000'000, ' ') + "Имя" + repeat("\u00A0", 500'000)), "Имя");
  // Cut at 64 bytes, back to the last whole letter.
  EXPECT_EQ(parseProfileTitle("base64:" + base::base64Encode(repeat("Ж\n", 300'000))), repeat("Ж ", 21));
}

std::string b64(const std::string& s, base::B64 v = base::B64::Std) {
  return base::base64Encode(s, v);
}

TEST(DecodeSubscriptionBody, Table) {
  const std::string links = "vless://u@a.example:443#A\nhy2://p@b.example:443#B";
  // 13 and 14 bytes: their unpadded base64 is 18 and 19 characters, leaving 2 and 3.
  const std::string thirteen = "vless://x@h:1", fourteen = "vless://x@h:1#";
  ASSERT_EQ(b64(thirteen, base::B64::RawStd).size() % 4, 2u);
  ASSERT_EQ(b64(fourteen, base::B64::RawStd).size() % 4, 3u);
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"plain text stays", "  " + links + "\n", links},
      {"padded base64", b64(links), links},
      {"unpadded, length leaves 2", b64(thirteen, base::B64::RawStd), thirteen},
      {"unpadded, length leaves 3", b64(fourteen, base::B64::RawStd), fourteen},
      {"base64 without links is left raw", b64("hello world, no servers"), b64("hello world, no servers")},
      {"phantom in any case counts", b64("TOLVO-PHANTOM://bundle"), "TOLVO-PHANTOM://bundle"},
      {"title line before base64 is dropped", "#profile-title: base64:VGl0bGU=\n" + b64(links), links},
      {"title line inside the decoded text is dropped", b64("#PROFILE-TITLE: inside\n" + links), links},
      {"plain title line dropped", "#profile-title: Plain\n" + links, links},
      {"empty", " \n\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeSubscriptionBody(c.body), c.want);
  }
}

TEST(ProfileTitle, PlainBase64AndCuts) {
  EXPECT_EQ(parseProfileTitle("  Мой VPN  "), "Мой VPN");
  EXPECT_EQ(parseProfileTitle("base64:" + b64("Семья\r\nи друзья")), "Семья  и друзья");
  EXPECT_EQ(parseProfileTitle("BASE64: " + b64("Padless", base::B64::RawStd)), "Padless");
  EXPECT_EQ(parseProfileTitle("base64:!!!"), "");
  EXPECT_EQ(parseProfileTitle(""), "");
  // 63 ASCII bytes and a two-byte letter: the cut at 64 bytes ends before the letter.
  std::string longTitle = std::string(63, 'a') + "Ж" + "tail";
  EXPECT_EQ(parseProfileTitle(longTitle), std::string(63, 'a'));
  EXPECT_EQ(parseProfileTitle(std::string(70, 'b')), std::string(64, 'b'));
}

TEST(ProfileTitle, FromTheBody) {
  EXPECT_EQ(extractProfileTitleFromBody("vless://a\n  #Profile-Title: base64:" + b64("Дом") +
                                        "\n#profile-title: second"),
            "Дом");
  EXPECT_EQ(extractProfileTitleFromBody("vless://a\n#profile-update-interval: 1"), "");
}

}  // namespace
}  // namespace tolvo::subscription
