// The view parse that long lists are read through must see every link exactly as the Node parse
// does: the same refusals, the same fields, the same face kind and dial key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "links/endpoint_keys.h"
#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

std::vector<std::string> trickyLinks() {
  const std::string bundle =
      "tolvo-phantom://" +
      base::base64Encode(R"({"order":["reality"],"uris":{"reality":"vless://ID@R.example:8443#r"}})",
                         base::B64::RawUrl);
  const std::string awgLine =
      "#tolvo-awg:" +
      base::base64Encode("[Interface]\nPrivateKey=PK\n[Peer]\nPublicKey=K\nEndpoint=W.example:51820\n");
  return {
      "vless://ID@[2001:DB8::1]:443?type=tcp&security=reality#v6",
      "vless://id@[fe80::1%25eth0]:8443?type=xhttp&security=tls#zone",
      "vless://id@[::ffff:1.2.3.4]:443?type=xhttp&security=tls&fp=FireFox#mapped",
      "vless://id@1.2.3.4:2096?type=XHTTP&security=TLS#edge",
      "vless://%41bc%2Ddef@H.Example:8443?sni=S.Example&type=XHTTP&security=TLS&path=%2FTolvo-H#a%20b+c",
      "vless://i%7Cd@h.example#pipe in the user id",
      "vless://u%40x:pw@h.example?mode=packet-up&fp=safari",
      "vless://id@%D1%80%D1%84.example?host=%D1%80%D1%84&sni=a+b%2Bc#%D0%A0%D0%A4%20%231",
      "vless://id@h.example?type=ws&type=tcp&sni=%zz&sni=ok&host=cdn.example#dup keys",
      "vless://id@h.example?s%6Ei=decoded.key&ty+pe=x&%zz=1&security=#escaped keys",
      "vless://id@h.example?flag&&=v&type=#empty pairs",
      "vless://id@h.example#a%2525b",  // decoded twice
      "vless://id@h.example#50%25zz",  // a bad second decoding falls back to the host
      "vless://id@h.example#",
      "vless://id@h.example/p%20ath?path=/q#Tolvo-Q%20CDN",
      "vless://@h.example:70000#no user",
      "vless://id@h.example:99999999999999999999",
      " \tvless://id@h.example:2096?type=xhttp&security=tls#  spaced  \r\n",
      "vless://id@h.example?type=xhttp&security=tls&path=%2ftolvo-p%2F#x",
      // Refused by both parsers.
      "VLESS://id@h.example",
      "vless://id@h.example:44x3",
      "vless://id@h.example#%zz",
      "vless://i%2@h.example",
      "vless://id@h%00x",
      "vless://id@",
      "vless://h.example:443",
      "vless://id@h\x01.example",
      "vless://id@a:b:443",
      "vless:id@h",
      bundle,
      awgLine,
      "hy2://u:pw@hy.example:9443#h",
      "HYSTERIA2://u:pw@hy.example",
      "trojan://x@h.example",
      "",
      "junk",
  };
}

void expectSameAsNode(const std::string& raw, const Node& n, const VlessView& v) {
  EXPECT_EQ(v.uuid, n.UUID) << raw;
  EXPECT_EQ(v.host, n.Host) << raw;
  EXPECT_EQ(v.name, n.Name) << raw;
  EXPECT_EQ(v.port, n.Port) << raw;
  EXPECT_EQ(v.type, n.param("type")) << raw;
  EXPECT_EQ(v.security, n.param("security")) << raw;
  EXPECT_EQ(v.path, n.param("path")) << raw;
  EXPECT_EQ(v.fp, n.param("fp")) << raw;
  EXPECT_EQ(v.mode, n.param("mode")) << raw;
  EXPECT_EQ(v.sni, n.param("sni")) << raw;
  EXPECT_EQ(v.hostParam, n.param("host")) << raw;
  EXPECT_EQ(faceKindOfView(v), faceKindOfNode(n)) << raw;
  EXPECT_EQ(dialKey(v), dialKey(n)) << raw;
}

TEST(VlessView, SameAsTheNode) {
  // One record read through the whole list, as the engine does, and a fresh one per link: nothing
  // of an earlier link may show through.
  VlessView shared;
  for (const std::string& raw : trickyLinks()) {
    auto n = parseVless(raw);
    VlessView fresh;
    ASSERT_EQ(parseVlessView(raw, fresh), static_cast<bool>(n)) << raw;
    ASSERT_EQ(parseVlessView(raw, shared), static_cast<bool>(n)) << raw;
    EXPECT_EQ(faceKindOfRaw(raw), n ? faceKindOfNode(*n) : FaceKind::Other) << raw;
    if (!n) continue;
    expectSameAsNode(raw, *n, fresh);
    expectSameAsNode(raw, *n, shared);
  }
}

TEST(VlessView, KeysOfTheViewAreTheLinksKeys) {
  for (const std::string& raw : trickyLinks()) {
    VlessView v;
    if (!parseVlessView(raw, v)) continue;
    EXPECT_EQ(tunnelEndpointKey(v), tunnelEndpointKey(raw)) << raw;
    EXPECT_EQ(softEndpointKey(v), softEndpointKey(raw)) << raw;
  }
  // A few spelled out, so that the keys themselves are held to their form.
  VlessView v;
  ASSERT_TRUE(parseVlessView("vless://%41bc@[2001:DB8::1]:8443?type=XHTTP&security=TLS#x", v));
  EXPECT_EQ(tunnelEndpointKey(v), "abc|2001:db8::1|8443|xhttp|tls");
  EXPECT_EQ(softEndpointKey(v), "abc|2001:db8::1|8443");
  EXPECT_EQ(dialKey(v), "2001:db8::1|8443|/|chrome|auto");
  ASSERT_TRUE(parseVlessView("vless://i%7Cd@H.example?path=%2FA&fp=Safari&mode=Packet-Up", v));
  EXPECT_EQ(tunnelEndpointKey(v), "i|d|h.example|443|tcp|reality");
  EXPECT_EQ(dialKey(v), "h.example|443|/a|safari|packet-up");
}

}  // namespace
}  // namespace tolvo::links
