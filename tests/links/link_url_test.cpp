#include "links/link_url.h"

#include <gtest/gtest.h>

namespace tolvo::links {
namespace {

TEST(SplitLink, Components) {
  struct Case {
    const char* in;
    bool hasUserinfo;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"vless://id@h.example:8443/p?a=1#n", true, "id", "", "h.example", "8443", "/p", "a=1", "n"},
      {"VLESS://id@h", true, "id", "", "h", "", "", "", ""},
      {"vless://@h:443", true, "", "", "h", "443", "", "", ""},  // "@host" keeps its empty user
      {"vless://h:443", false, "", "", "h", "443", "", "", ""},
      {"vless://id@h:", true, "id", "", "h", "", "", "", ""},
      {"vless://id@h:99999", true, "id", "", "h", "99999", "", "", ""},  // no range check
      {"vless://id@[2001:db8::1]:443", true, "id", "", "2001:db8::1", "443", "", "", ""},
      {"vless://id@[::1]", true, "id", "", "::1", "", "", "", ""},
      {"hy2://u:p%40ss@h", true, "u", "p@ss", "h", "", "", "", ""},
      {"hy2://a@b@h", true, "a@b", "", "h", "", "", "", ""},  // the last at sign ends the user
      {"vless://id@h/a%20b?x=y#na%20me+x", true, "id", "", "h", "", "/a b", "x=y", "na me+x"},
      {"vless://id@h#f?not=query", true, "id", "", "h", "", "", "", "f?not=query"},
  };
  for (const auto& c : cases) {
    auto r = splitLink(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->hasUserinfo, c.hasUserinfo) << c.in;
    EXPECT_EQ(r->user, c.user) << c.in;
    EXPECT_EQ(r->password, c.password) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->rawQuery, c.query) << c.in;
    EXPECT_EQ(r->fragment, c.fragment) << c.in;
  }
}

TEST(SplitLink, Refusals) {
  const char* bad[] = {
      "vless://id@h:44x3",   // a port that is not all digits
      "vless://id@h:-1",     // nor a sign
      "vless://id@[::1",     // unclosed bracket
      "vless://id@[::1]x",   // text after the bracket
      "vless://id@a:b:443",  // a colon in an unbracketed host
      "vless://id@h#%zz",    // bad escape in the fragment
      "vless://i%2@h",       // cut escape in the user
      "vless://id@h/%",      // cut escape in the path
      "vless://i d@h",       // a blank in the user information
      "vless://id@h o",      // a blank in the host
      "vless://id@h\t",      // a control character
      "vless:id@h",          // no authority
      "://id@h",             // no scheme
      "1ess://id@h",         // a scheme starts with a letter
  };
  for (const char* in : bad) EXPECT_FALSE(splitLink(in)) << in;
  // The lenient rule hands odd ports to the caller.
  auto r = splitLink("hy2://p@h:-5", PortRule::Any);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(r->port, "-5");
}

TEST(ParseQuery, FirstValueWinsAndBadPairsDrop) {
  auto q = parseQuery("type=ws&type=tcp&a=b+c%21&bad=%zz&%zz=1&flag&&e=&sp%20k=v=w");
  EXPECT_EQ(q["type"], "ws");
  EXPECT_EQ(q["a"], "b c!");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.size(), 5u);  // type, a, flag, e, "sp k"
  EXPECT_EQ(q["flag"], "");
  EXPECT_EQ(q["e"], "");
  EXPECT_EQ(q["sp k"], "v=w");
}

TEST(ParseDecimal, SignsAndLimits) {
  EXPECT_EQ(parseDecimal("443"), 443);
  EXPECT_EQ(parseDecimal("-5"), -5);
  EXPECT_EQ(parseDecimal("+7"), 7);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "-", "1 ", " 1", "1x", "0x10"})
    EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tolvo::links
