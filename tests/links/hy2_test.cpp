#include "links/hy2.h"

#include <gtest/gtest.h>

#include "links/share_link.h"

namespace tolvo::links {
namespace {

const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseHy2, Table) {
  struct Case {
    const char* raw;
    const char* user;
    const char* password;
    const char* host;
    int64_t port;
    const char* sni;
    bool insecure;
    std::string pin;
    int mtu;
    const char* name;
  };
  const std::string upperPairs =
      "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
  const std::string pinLink = "hy2://u:p@h?pinSHA256=" + upperPairs;
  const std::string shortPin = "hy2://u:p@h?pinSHA256=" + kPin.substr(1) + "&pinSha256=" + kPin;
  const Case cases[] = {
      {"hy2://alice:secret@h.example:8443?sni=s.example#Name", "alice", "secret", "h.example", 8443,
       "s.example", false, "", 0, "Name"},
      {"HYSTERIA2://:pw@h.example", "u", "pw", "h.example", 443, "h.example", false, "", 0, "h.example"},
      {"hy2://u:pw@h.example:0", "u", "pw", "h.example", 443, "h.example", false, "", 0, "h.example"},
      {"hy2://u:pw@h.example:-5", "u", "pw", "h.example", 443, "h.example", false, "", 0, "h.example"},
      {"hy2://u:pw@h.example:x1", "u", "pw", "h.example", 443, "h.example", false, "", 0, "h.example"},
      {"hy2://u:pw@h.example:70000", "u", "pw", "h.example", 70000, "h.example", false, "", 0, "h.example"},
      {"hy2://u:pw@[2001:db8::2]:9", "u", "pw", "2001:db8::2", 9, "2001:db8::2", false, "", 0, "2001:db8::2"},
      {"hy2://u:p:w@h?sni=+&insecure=TRUE", "u", "p:w", "h", 443, "h", true, "", 0, "h"},
      {"hy2://u:pw@h?insecure=yes&insecure=1", "u", "pw", "h", 443, "h", false, "", 0, "h"},
      {"hy2://u:pw@h?insecure=1", "u", "pw", "h", 443, "h", true, "", 0, "h"},
      {pinLink.c_str(), "u", "p", "h", 443, "h", false, kPin, 0, "h"},
      {shortPin.c_str(), "u", "p", "h", 443, "h", false, kPin, 0, "h"},  // a 63-digit pin is dropped
      {"hy2://u:p@h?mtu=1199", "u", "p", "h", 443, "h", false, "", 0, "h"},
      {"hy2://u:p@h?mtu=%201200%20", "u", "p", "h", 443, "h", false, "", 1200, "h"},
      {"hy2://u:p@h?mtu=1400", "u", "p", "h", 443, "h", false, "", 1400, "h"},
      {"hy2://u:p@h?mtu=1401", "u", "p", "h", 443, "h", false, "", 0, "h"},
      {"hy2://u:p@h#two+words", "u", "p", "h", 443, "h", false, "", 0, "two words"},
      {"hy2://u:p@h#50%25zz", "u", "p", "h", 443, "h", false, "", 0, "50%zz"},  // second decoding fails
  };
  for (const auto& c : cases) {
    auto r = parseHy2(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().text();
    EXPECT_EQ(r->user, c.user) << c.raw;
    EXPECT_EQ(r->password, c.password) << c.raw;
    EXPECT_EQ(r->host, c.host) << c.raw;
    EXPECT_EQ(r->port, c.port) << c.raw;
    EXPECT_EQ(r->sni, c.sni) << c.raw;
    EXPECT_EQ(r->insecure, c.insecure) << c.raw;
    EXPECT_EQ(r->pin, c.pin) << c.raw;
    EXPECT_EQ(r->mtu, c.mtu) << c.raw;
    EXPECT_EQ(r->name, c.name) << c.raw;
    EXPECT_EQ(r->raw, c.raw) << c.raw;
  }
}

TEST(ParseHy2, Errors) {
  struct Case {
    const char* raw;
    const char* error;
  };
  const Case cases[] = {
      {"vless://u:p@h", "нужен hy2://"},
      {"hysteria://u:p@h", "нужен hy2://"},
      {"hy2://user@h", "битый hy2://"},  // a user name but no password
      {"hy2://u:@h", "битый hy2://"},
      {"hy2://u:p@:443", "битый hy2://"},
      {"hy2://h", "битый hy2://"},
      {"hy2://u:p@h.example:123,5000-6000", "неверный порт в ссылке: \"123,5000-6000\""},
      {"hy2://u:p@h.example:5000-6000", "неверный порт в ссылке: \"5000-6000\""},
      {"hy2://u:p@h.example:443,8443", "неверный порт в ссылке: \"443,8443\""},
      {"hy2://u:p@[2001:db8::2]:1,2", "неверный порт в ссылке: \"1,2\""},
  };
  for (const auto& c : cases) {
    auto r = parseHy2(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().text(), c.error) << c.raw;
  }
  EXPECT_FALSE(parseHy2("hy2://u:p@[::1"));  // the splitter's own failure
}

TEST(Hy2ToNode, CarriesParametersOnlyWhenSet) {
  auto plain = parseEndpoint("hy2://pw2@h:8443");
  ASSERT_FALSE(plain);  // a user name alone is no password

  auto r = parseHy2("hy2://u:pw@H.example:8443?insecure=1&mtu=1250&pinSha256=" + kPin + "#N");
  ASSERT_TRUE(r);
  Node n = hy2ToNode(*r);
  EXPECT_EQ(n.UUID, "pw");
  EXPECT_EQ(n.Host, "H.example");
  EXPECT_EQ(n.Port, 8443);
  EXPECT_EQ(n.Name, "N");
  EXPECT_EQ(n.Q, (std::map<std::string, std::string>{{"type", "hy2"},
                                                     {"security", "hy2"},
                                                     {"sni", "H.example"},
                                                     {"password", "pw"},
                                                     {"user", "u"},
                                                     {"insecure", "1"},
                                                     {"pinSHA256", kPin},
                                                     {"mtu", "1250"}}));
  auto bare = parseHy2("hy2://u:pw@h");
  ASSERT_TRUE(bare);
  Node b = hy2ToNode(*bare);
  EXPECT_EQ(b.Q.count("insecure") + b.Q.count("pinSHA256") + b.Q.count("mtu"), 0u);
}

TEST(Hy2TunMTU, Table) {
  struct Case {
    int def;
    const char* mtu;  // nullptr: no parameter
    int want;
  };
  const Case cases[] = {
      {1280, "1250", 1250}, {1280, "1350", 1280},  {1280, " 1200 ", 1200}, {1280, "1199", 1280},
      {1280, "x", 1280},    {1280, nullptr, 1280}, {1400, "1400", 1400},   {1000, "1250", 1250},
      {0, "1300", 1280},    {1500, "1401", 1500},
  };
  for (const auto& c : cases) {
    Node n;
    if (c.mtu) n.Q["mtu"] = c.mtu;
    EXPECT_EQ(hy2TunMTU(c.def, n), c.want) << c.def << " " << (c.mtu ? c.mtu : "-");
  }
}

}  // namespace
}  // namespace tolvo::links
