#include "links/endpoint_keys.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

std::string phantomLink(const std::string& json, const std::string& label = "") {
  std::string link = "tolvo-phantom://" + base::base64Encode(json, base::B64::RawUrl);
  return label.empty() ? link : link + "#" + label;
}

const std::string kAwg =
    "#tolvo-awg:" +
    base::base64Encode("[Interface]\nPrivateKey=PK\n[Peer]\nPublicKey=K\nEndpoint=W.example:51820\n");

TEST(EndpointKeys, Table) {
  const std::string bundle = phantomLink(
      R"({"order":["hy2","reality"],"uris":{"hy2":"hy2://broken","reality":"vless://ID@R.example:8443#r"}})",
      "A");
  const std::string hostless = phantomLink(R"({"order":["a"],"uris":{"a":"nonsense"}})");
  struct Case {
    std::string raw;
    std::string tunnel, soft, sidecar;
  };
  const Case cases[] = {
      {" vless://ID@H.example:8443?type=XHTTP&security=TLS&sni=s#n ", "id|h.example|8443|xhttp|tls",
       "id|h.example|8443", "h.example|8443|vless"},
      {"vless://id@h.example", "id|h.example|443|tcp|reality", "id|h.example|443", "h.example|443|vless"},
      {"vless://@h.example:70000", "|h.example|70000|tcp|reality", "|h.example|70000",
       "h.example|70000|vless"},
      {"HY2://u:PW@Hy.example:9443", "hy.example|9443|hy2", "hy.example|9443|hy2", "hy.example|9443|hy2"},
      {kAwg, "w.example|51820|awg", "w.example|51820|awg", "w.example|51820|awg"},
      {bundle, "phantom|r.example|hy2,reality", "phantom|r.example|8443", "r.example|8443|phantom"},
      {hostless, "phantom||a", "phantom||443", "|443|phantom"},
      {" tolvo-phantom://abcde ", "phantom|tolvo-phantom://abcde", "tolvo-phantom://abcde",
       "tolvo-phantom://abcde"},
      {" hy2://user@h ", "hy2://user@h", "hy2://user@h", "hy2://user@h"},
      {"junk\n", "junk", "junk", "junk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnelEndpointKey(c.raw), c.tunnel) << c.raw;
    EXPECT_EQ(softEndpointKey(c.raw), c.soft) << c.raw;
    EXPECT_EQ(sidecarEndpointKey(c.raw), c.sidecar) << c.raw;
  }
}

TEST(EndpointKeys, SameTunnelEndpoint) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::string p1 = phantomLink(R"({"order":["r"],"uris":{"r":"vless://x@h.example#one"}})", "One");
  const std::string p2 = phantomLink(R"({"order":["r"],"uris":{"r":"vless://y@H.example:1#two"}})", "Two");
  const std::string p3 =
      phantomLink(R"({"order":["r","s"],"uris":{"r":"vless://x@h.example","s":"vless://x@s"}})");
  const Case cases[] = {
      {"vless://id@h:443?type=tcp&sni=a#A", "vless://id@h:443?type=tcp&sni=b#B", true},
      {"vless://id@h:443?type=tcp", "vless://id@h:443?type=ws", false},
      {"vless://id@h:443", "vless://id@h:443?type=TCP&security=Reality", true},
      {"vless://ID@H:443", "vless://id@h", true},
      {"vless://id@h:443", "vless://id@h:8443", false},
      {p1, p2, true},  // first host and layer order decide, not labels
      {p1, p3, false},
      {"junk", "junk", true},
      {"junk", " junk", true},  // keys trim
      {"vless://id@h", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameTunnelEndpoint(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(EndpointKeys, DialKey) {
  auto node = [](const char* raw) {
    auto n = parseVless(raw);
    EXPECT_TRUE(n) << raw;
    return n ? *n : Node{};
  };
  EXPECT_EQ(dialKey(node("vless://id@H.Example:443")), "h.example|443|/|chrome|auto");
  EXPECT_EQ(dialKey(node("vless://id@h:8443?path=%2FX&fp=Safari&mode=Packet-Up")),
            "h|8443|/x|safari|packet-up");
  EXPECT_TRUE(sameDial(node("vless://a@HOST.example:443#a"), node("vless://b@host.example#b")));
  EXPECT_FALSE(sameDial(node("vless://a@h?mode=auto"), node("vless://a@h?mode=stream-one")));
  EXPECT_FALSE(sameDial(node("vless://a@h?path=/a"), node("vless://a@h?path=/b")));
}

}  // namespace
}  // namespace tolvo::links
