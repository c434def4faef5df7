#include "links/awg.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

using base::B64;
using base::base64Encode;

const std::string kConf =
    "[Interface]\r\n"
    "PrivateKey = PRIV=\r\n"
    "Address = 10.8.0.2/32, fd00::2/128\r\n"
    "Jc = 4\r\n"
    "# comment\r\n"
    "[Peer]\r\n"
    "PublicKey = PUB=\r\n"
    "PresharedKey = PSK=\r\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
    "AllowedIPs = 10.0.0.0/8,,\r\n"
    "Endpoint = [2001:db8::9]:51820\r\n"
    "PersistentKeepalive = 25\r\n";

TEST(ParseAwgLine, PayloadFormsAndNames) {
  struct Case {
    std::string line;
    const char* name;
  };
  const Case cases[] = {
      {"#tolvo-awg:" + base64Encode(kConf, B64::Std), "AmneziaWG"},
      {"  #TOLVO-AWG: " + base64Encode(kConf, B64::RawStd) + " \r\n", "AmneziaWG"},
      {"awg://" + base64Encode(kConf, B64::Url) + "#My+Server", "My Server"},
      {"AWG://" + base64Encode(kConf, B64::Std) + "#50%zz", "50%zz"},  // undecodable name kept
      {"awg://" + base64Encode(kConf, B64::Std) + "#", "AmneziaWG"},
  };
  for (const auto& c : cases) {
    auto r = parseAwgLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->name, c.name) << c.line;
    EXPECT_EQ(r->raw, base::trim(c.line)) << c.line;
    EXPECT_EQ(r->privateKey, "PRIV=");
    EXPECT_EQ(r->address, "10.8.0.2/32");
    EXPECT_EQ(r->publicKey, "PUB=");
    EXPECT_EQ(r->endpoint, "[2001:db8::9]:51820");
    EXPECT_EQ(r->allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0", "10.0.0.0/8"}));
    EXPECT_EQ(r->keepalive, 25);
  }
}

TEST(ParseAwgLine, Errors) {
  // A configuration whose URL-safe base64 needs padding and holds "-" or "_": none of the tries fit
  // it unpadded.
  std::string conf = kConf + "#\xfb\xff\xfe";
  std::string urlRaw = base64Encode(conf, B64::RawUrl);
  ASSERT_NE(urlRaw.find_first_of("-_"), std::string::npos);
  ASSERT_NE(urlRaw.size() % 4, 0u);
  ASSERT_TRUE(parseAwgLine("awg://" + base64Encode(conf, B64::Url)));

  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {"vless://x@h", "нужен #tolvo-awg: или awg://"},
      {"#tolvo-wg:abc", "нужен #tolvo-awg: или awg://"},
      {"awg://" + urlRaw, "awg base64: недопустимые данные base64"},
      {"awg://" + base64Encode("[Interface]\nPrivateKey=a\n[Peer]\nPublicKey=b\n"), "неполный AWG conf"},
  };
  for (const auto& c : cases) {
    auto r = parseAwgLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

TEST(ParseAwgConfText, SectionsAndKeys) {
  auto r = parseAwgConfText(
      "PrivateKey = outside\n"
      "[[interface]]\n"
      "privatekey=first\n"
      "PRIVATEKEY = second\n"
      "no equals sign\n"
      "; note\n"
      "[Other]\n"
      "Endpoint = ignored:1\n"
      "[peer]\n"
      "publickey = k\n"
      "endpoint = h.example\n"
      "persistentkeepalive = soon\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->privateKey, "second");  // a later line overrides
  EXPECT_EQ(r->endpoint, "h.example");
  EXPECT_EQ(r->keepalive, 0);
  EXPECT_EQ(r->allowedIPs, (std::vector<std::string>{"0.0.0.0/0"}));
}

TEST(AwgToNode, EndpointsAndParameters) {
  struct Case {
    const char* endpoint;
    const char* host;
    int64_t port;
  };
  const Case cases[] = {
      {"h.example:51820", "h.example", 51820},
      {"[2001:db8::9]:500", "2001:db8::9", 500},
      {"h.example", "h.example", 51830},
      {"h.example:port", "h.example:port", 51830},
      {"[2001:db8::9]", "2001:db8::9", 51830},
      {":51820", ":51820", 51830},  // a colon in first place is no port separator
      {"h.example:99999", "h.example", 99999},
  };
  for (const auto& c : cases) {
    AwgConf conf{.privateKey = "P", .address = "10.0.0.2/32", .publicKey = "K", .endpoint = c.endpoint};
    conf.allowedIPs = {"0.0.0.0/0", "::/0"};
    conf.name = "N";
    conf.raw = "awg://x";
    Node n = awgToNode(conf);
    EXPECT_EQ(n.Host, c.host) << c.endpoint;
    EXPECT_EQ(n.Port, c.port) << c.endpoint;
    EXPECT_EQ(n.UUID, "P");
    EXPECT_EQ(n.Q, (std::map<std::string, std::string>{{"type", "awg"},
                                                       {"security", "awg"},
                                                       {"privatekey", "P"},
                                                       {"publickey", "K"},
                                                       {"endpoint", c.endpoint},
                                                       {"address", "10.0.0.2/32"},
                                                       {"allowedips", "0.0.0.0/0,::/0"},
                                                       {"keepalive", "0"}}));
  }
  auto viaEndpoint = parseEndpoint("#tolvo-awg:" + base64Encode(kConf));
  ASSERT_TRUE(viaEndpoint);
  EXPECT_EQ(viaEndpoint->Host, "2001:db8::9");
  EXPECT_EQ(viaEndpoint->Port, 51820);
  EXPECT_EQ(viaEndpoint->param("keepalive"), "25");
}

}  // namespace
}  // namespace tolvo::links
