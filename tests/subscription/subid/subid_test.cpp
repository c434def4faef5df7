/*
 * Checks the subid helpers. FromURL takes the path segment after the first lowercase "/user/",
 * percent-decoded and trimmed, and gives an empty string when there is none. Tail gives the last
 * eight characters of that id, or the whole id if it is shorter. SameURL matches two URLs by equal
 * ids, compared without regard to case even for Cyrillic. Without ids, it compares the whole
 * trimmed, case-folded URL. PreferBetterURL keeps the trimmed current URL unless it is blank.
 */
#include "subscription/subid/subid.h"

#include <gtest/gtest.h>

namespace tolvo::subid {
namespace {

// "AbCdEf123456" has 12 characters, so its tail is "Ef123456". "short" has only 5, so its tail is
// the whole id.
TEST(Subid, FromURLAndTail) {
  struct Case {
    const char* url;
    const char* id;
    const char* tail;
  } cases[] = {
      {"https://a.example/sub/user/AbCdEf123456/", "AbCdEf123456", "Ef123456"},
      {" http://10.0.0.1:8088/user/short?x=1#f ", "short", "short"},
      {"https://a.example/sub/user", "", ""},
      {"https://a.example/sub/User/abc", "", ""},
      {"https://a.example/sub/user/%20spaced%20/x", "spaced", "spaced"},
      {"https://a.example/x/user/first/user/second", "first", "first"},
      {"not a url", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromURL(c.url), c.id) << c.url;
    EXPECT_EQ(Tail(c.url), c.tail) << c.url;
  }
}

TEST(Subid, SameURLAndPreference) {
  // The hosts differ, but the ids ID-1 and id-1 match when case is ignored, so the URLs count as
  // the same.
  EXPECT_TRUE(SameURL("https://a.example/sub/user/ID-1", "http://192.0.2.12:8088/sub/user/id-1"));
  EXPECT_TRUE(SameURL(" https://A.example/x ", "https://a.example/X"));
  // Case is folded for Cyrillic too.
  EXPECT_TRUE(SameURL("https://a.example/sub/user/Жук", "http://192.0.2.12:8088/sub/user/жук"));
  // Percent-encoded bytes are decoded before the compare, so the encoded id matches the literal
  // one.
  EXPECT_TRUE(SameURL("https://a.example/sub/user/%D0%96%D1%83%D0%BA", "https://b.example/sub/user/ЖУК"));
  EXPECT_TRUE(SameURL("https://a.example/Ёлка", "https://a.example/ёЛКА"));
  EXPECT_TRUE(SameURL("https://a.example/sub/user/Ґанок", "https://b.example/sub/user/ґанок"));
  EXPECT_TRUE(SameURL("https://a.example/Әлем", "https://a.example/әлем"));
  EXPECT_TRUE(SameURL("\u00A0https://a.example/x\u00A0", "https://a.example/x"));
  EXPECT_FALSE(SameURL("https://a.example/sub/user/Жук", "https://a.example/sub/user/Жуки"));
  // Neither URL has a /user/ id, so the whole URL is compared, and the hosts differ.
  EXPECT_FALSE(SameURL("https://a.example/x", "https://b.example/x"));
  EXPECT_FALSE(SameURL("https://a.example/sub/user/id1", "https://a.example/other"));
  // Two empty or blank URLs never count as the same.
  EXPECT_FALSE(SameURL("", ""));
  EXPECT_FALSE(SameURL(" ", "https://a.example/sub/user/id1"));

  EXPECT_EQ(PreferBetterURL(" https://cur ", "https://cand"), "https://cur");
  EXPECT_EQ(PreferBetterURL("  ", " https://cand "), "https://cand");
}

}  // namespace
}  // namespace tolvo::subid
