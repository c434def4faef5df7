/*
 * Checks how parseURL splits a URL into its parts, and the helpers that parse, encode and replace
 * a query.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

TEST(URL, Parts) {
  // Scheme and host come back lower-cased, the path both raw and percent-decoded, the query raw
  // and the fragment dropped.
  auto u = parseURL("HTTPS://user:pw@Sub.Example:8443/a%20b/user/X?q=1&r#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->hostname, "sub.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->hostPort(), "sub.example:8443");
  EXPECT_EQ(u->rawPath, "/a%20b/user/X");
  EXPECT_EQ(u->path, "/a b/user/X");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->rawQuery, "q=1&r");
  EXPECT_TRUE(u->hasUser);

  auto v6 = parseURL("http://[2001:DB8::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname, "2001:db8::1");
  // hostPort brackets an IPv6 host again and adds no port when none was given.
  EXPECT_EQ(v6->hostPort(), "[2001:db8::1]");
  EXPECT_FALSE(v6->hasQuery);

  auto bare = parseURL("https://a.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rawPath, "/");
  EXPECT_FALSE(bare->hasUser);

  for (const char* bad : {"", "no scheme here", "http://a b.example/"}) EXPECT_FALSE(parseURL(bad)) << bad;
}

TEST(URL, QueryPairsRoundTrip) {
  // Pairs with a bad escape or a ';' are dropped, empty segments are skipped, a bare key gets an
  // empty value and '+' reads as a space.
  auto pairs = parseQueryPairs("b=2&a=x+y%21&bad=%zz&semi=1;2&a=first&&k");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"b", "2"}, {"a", "x y!"}, {"a", "first"}, {"k", ""}}));
  // Encoding sorts by key, keeps equal keys in order, writes a space as '+' and escapes '!'.
  EXPECT_EQ(encodeQueryPairs(pairs), "a=x+y%21&a=first&b=2&k=");
  // The query is replaced and the fragment dropped; an empty query drops the '?', and an
  // unparsable URL gives an empty string.
  EXPECT_EQ(withRawQuery("https://a.example/p?old#frag", "x=%2F"), "https://a.example/p?x=%2F");
  EXPECT_EQ(withRawQuery("https://a.example/p?old", ""), "https://a.example/p");
  EXPECT_EQ(withRawQuery("junk", "x=1"), "");
}

}  // namespace
}  // namespace tolvo::base
