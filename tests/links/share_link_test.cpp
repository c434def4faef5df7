#include "links/share_link.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::links {
namespace {

TEST(LinkKinds, Predicates) {
  struct Case {
    const char* raw;
    bool phantom, hy2, awg;
  };
  const Case cases[] = {
      {"tolvo-phantom://abc", true, false, false},
      {"  TOLVO-Phantom://abc\r\n", true, false, false},
      {"hy2://p@h", false, true, false},
      {"HYSTERIA2://p@h", false, true, false},
      {"\tHy2://p@h", false, true, false},
      {"awg://abc", false, false, true},
      {"#TOLVO-AWG:abc", false, false, true},
      {"vless://id@h", false, false, false},
      {"hysteria://p@h", false, false, false},
      {"", false, false, false},
      // Pasted from a web page or a messenger: no-break and ideographic spaces around the link.
      {"\u00A0TOLVO-PHANTOM://abc\u00A0", true, false, false},
      {"\u3000hy2://p@h\u2028", false, true, false},
      {"\u202F#tolvo-awg:abc", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPhantomURI(c.raw), c.phantom) << c.raw;
    EXPECT_EQ(isHy2URI(c.raw), c.hy2) << c.raw;
    EXPECT_EQ(isAwgURI(c.raw), c.awg) << c.raw;
    EXPECT_EQ(isSidecarRaw(c.raw), c.hy2 || c.awg) << c.raw;
  }
}

TEST(ParseVless, Table) {
  struct Case {
    const char* raw;
    const char* uuid;
    const char* host;
    int64_t port;
    const char* name;
  };
  const Case cases[] = {
      {"vless://ID-1@srv.example:8443?type=tcp#Main", "ID-1", "srv.example", 8443, "Main"},
      {"  vless://id@srv.example#A\r\n", "id", "srv.example", 443, "A"},  // CRLF and no port
      {"vless://id@srv.example:/?x=1", "id", "srv.example", 443, "srv.example"},
      {"vless://id@[2001:db8::7]:443#v6", "id", "2001:db8::7", 443, "v6"},
      {"vless://@srv.example:443#e", "", "srv.example", 443, "e"},  // empty user id passes
      {"vless://id@srv.example:0", "id", "srv.example", 0, "srv.example"},
      {"vless://id@srv.example:70000", "id", "srv.example", 70000, "srv.example"},
      {"vless://id@srv.example:99999999999999999999", "id", "srv.example", 443, "srv.example"},
      {"vless://id@srv.example#two+words", "id", "srv.example", 443, "two words"},
      {"vless://id@srv.example#%D0%A0%D0%A4%20%231", "id", "srv.example", 443, "РФ #1"},
      {"vless://id@srv.example#a%2525b", "id", "srv.example", 443, "a%b"},          // decoded twice
      {"vless://id@srv.example#50%25zz", "id", "srv.example", 443, "srv.example"},  // "%zz" left
      {"vless://id@srv.example#", "id", "srv.example", 443, "srv.example"},
      {"vless://u%40x:pw@srv.example", "u@x", "srv.example", 443, "srv.example"},
  };
  for (const auto& c : cases) {
    auto r = parseVless(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().text();
    EXPECT_EQ(r->UUID, c.uuid) << c.raw;
    EXPECT_EQ(r->Host, c.host) << c.raw;
    EXPECT_EQ(r->Port, c.port) << c.raw;
    EXPECT_EQ(r->Name, c.name) << c.raw;
    EXPECT_EQ(r->Raw, base::trim(c.raw)) << c.raw;
  }
}

TEST(ParseVless, Errors) {
  struct Case {
    const char* raw;
    const char* error;  // nullptr: the splitter's own text
  };
  const Case cases[] = {
      {"VLESS://id@srv.example", "нужна vless://"},
      {"hy2://p@h", "нужна vless://"},
      {"", "нужна vless://"},
      {"vless://srv.example:443", "битая vless-ссылка"},
      {"vless://id@:443", "битая vless-ссылка"},
      {"vless://id@srv.example:44a", nullptr},
      {"vless://id@srv.example#%e", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseVless(c.raw);
    ASSERT_FALSE(r) << c.raw;
    if (c.error)
      EXPECT_EQ(r.error().text(), c.error) << c.raw;
    else
      EXPECT_FALSE(r.error().text().empty()) << c.raw;
  }
}

TEST(ParseVless, QueryKeepsFirstValuesDecoded) {
  auto r = parseVless("vless://id@h?type=xhttp&type=tcp&path=%2Fa+b&security=TLS&pbk=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Q, (std::map<std::string, std::string>{
                      {"type", "xhttp"}, {"path", "/a b"}, {"security", "TLS"}, {"pbk", ""}}));
}

TEST(Node, JsonFormAndDialability) {
  auto r = parseVless("vless://id@h:8443?type=tcp&fp=chrome#N");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      base::dumpJSON(nodeToJson(*r), -1),
      R"({"uuid":"id","host":"h","port":8443,"name":"N","raw":"vless://id@h:8443?type=tcp\u0026fp=chrome#N",)"
      R"("q":{"fp":"chrome","type":"tcp"}})");
  EXPECT_EQ(base::dumpJSON(nodeToJson(Node{}), -1),
            R"({"uuid":"","host":"","port":0,"name":"","raw":"","q":{}})");

  struct Case {
    const char* raw;
    bool dialable;
  };
  const Case cases[] = {
      {"vless://id@h:443", true}, {"vless://id@h:65535", true}, {"vless://id@h:65536", false},
      {"vless://id@h:0", false},  {"vless://@h:443", false},
  };
  for (const auto& c : cases) {
    auto n = parseEndpoint(c.raw);
    ASSERT_TRUE(n) << c.raw;
    EXPECT_EQ(isDialableNode(*n), c.dialable) << c.raw;
  }
}

TEST(ParseEndpoint, DispatchesByKindWithoutFallback) {
  auto hy = parseEndpoint("  hysteria2://u:pw@h.example:8443#H \n");
  ASSERT_TRUE(hy);
  EXPECT_EQ(hy->Raw, "hysteria2://u:pw@h.example:8443#H");  // scheme kept as written
  EXPECT_EQ(hy->param("type"), "hy2");

  // A failing Hysteria2 link is not retried as VLESS.
  auto bad = parseEndpoint("hy2://h.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "битый hy2://");
  auto awg = parseEndpoint("awg://!!!");
  ASSERT_FALSE(awg);
  EXPECT_EQ(awg.error().message(), "awg base64");
  auto ph = parseEndpoint("tolvo-phantom://");
  ASSERT_FALSE(ph);
  EXPECT_EQ(ph.error().text(), "phantom json: неверный JSON");
  auto other = parseEndpoint("trojan://x@h");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "нужна vless://");
}

TEST(ParseEndpoint, EveryKindParsesWithUnicodeSpaceAround) {
  const std::string pad = "\u00A0\u3000 ";
  const std::string awgConf =
      "[Interface]\nPrivateKey = cHJpdg==\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = "
      "cHVi\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n";
  const std::string links[] = {
      "vless://ID-1@srv.example:8443?type=tcp#Main",
      "hy2://u:pw@h.example:8443#H",
      "awg://" + base::base64Encode(awgConf),
  };
  for (const auto& link : links) {
    auto n = parseEndpoint(pad + link + "\u00A0\u2003\n");
    ASSERT_TRUE(n) << link << ": " << n.error().text();
    EXPECT_EQ(n->Raw, link);
  }
  auto v = parseVless("\u00A0vless://ID-1@srv.example:8443#Main\u00A0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Host, "srv.example");
  EXPECT_EQ(v->Name, "Main");
}

std::string phantom(const std::string& json, const std::string& label = "") {
  return "tolvo-phantom://" + base::base64Encode(json, base::B64::RawUrl) +
         (label.empty() ? "" : "#" + label);
}

// What the state file or the core's configuration could not carry unchanged is no link: text that
// is not UTF-8, and JSON that nests too deep or writes out too large.
TEST(ParseEndpoint, RefusesWhatCouldNotBeCarriedUnchanged) {
  const std::string id = "11111111-2222-3333-4444-555555555555";
  const std::string xhttp = "vless://" + id + "@x.example:443?type=xhttp&security=tls&extra=";
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  std::string wide = "{\"a\":" + std::string(60, '[');  // 5 KiB of text, over 300 KiB written out
  for (int i = 0; i < 2500; ++i) wide += i ? ",0" : "0";
  wide += std::string(60, ']') + "}";
  const std::string awgHead = "[Interface]\nPrivateKey = cHJpdg==\n[Peer]\nPublicKey = cHVi\nEndpoint = ";
  const std::string reality = "vless://" + id + "@r.example:443?pbk=k";
  struct Case {
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"vless://%FF" + id + "@h.example:443", "ссылка не в UTF-8"},
      {"vless://" + id + "@%C3%C3.example:443", "ссылка не в UTF-8"},
      {"vless://" + id + "@h.example:443?pbk=%E2%82", "ссылка не в UTF-8"},
      {"vless://" + id + "@h.example:443?type=tcp&%FF=1", "ссылка не в UTF-8"},
      {"vless://" + id + "@h.example:443#\xFF", "ссылка не в UTF-8"},
      {"vless://" + id + "@h.example:443/%ED%A0%80", "ссылка не в UTF-8"},
      {"hy2://u:%FFsecret@h.example:443", "ссылка не в UTF-8"},
      {"hysteria2://%C0%AF:secret@h.example:443?sni=s", "ссылка не в UTF-8"},
      {"awg://" + base::base64Encode(awgHead + "198.51.100.7:51820\xFF\n"), "ссылка не в UTF-8"},
      {"awg://" + base::base64Encode(awgHead + "198.51.100.7:51820\n") + "#\xFF", "ссылка не в UTF-8"},
      {phantom(R"({"uris":{"reality":")" + reality + R"("}})") + "#\xFF", "ссылка не в UTF-8"},
      {xhttp + "{\"a\":" + deep + "}", "битая vless-ссылка: extra: слишком глубокая вложенность"},
      {xhttp + "%7B%22a%22%3A" + std::string(64, '[') + std::string(64, ']') + "%7D",
       "битая vless-ссылка: extra: слишком глубокая вложенность"},
      {xhttp + "{\"a\":\"" + std::string(kXhttpExtraMaxBytes, 'x') + "\"}",
       "битая vless-ссылка: extra больше 64 КиБ"},
      {xhttp + wide, "битая vless-ссылка: extra больше 64 КиБ"},
      {phantom(R"({"uris":{"reality":")" + reality + R"("},"x":)" + deep + "}"),
       "phantom json: слишком глубокая вложенность"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 100));
    auto n = parseEndpoint(c.raw);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().text(), c.error);
    VlessView view;
    if (c.raw.starts_with("vless://")) {
      EXPECT_FALSE(parseVlessView(c.raw, view));
    }
  }

  // Just inside every bound, and UTF-8 that escapes spell: links as written.
  const std::string kept[] = {
      xhttp + "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}",
      xhttp + "not-json",
      "hy2://u:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@h.example:443#%F0%9F%87%B7%F0%9F%87%BA",
      "vless://" + id + "@%D0%BA%D0%BB%D1%8E%D1%87.example:443?sni=%D1%81%D0%B0%D0%B9%D1%82#Ключ",
      "vless://" + id + "@h.example:443?path=%25zz",
  };
  for (const auto& raw : kept) {
    auto n = parseEndpoint(raw);
    EXPECT_TRUE(n.ok()) << raw << ": " << n.error().text();
    VlessView view;
    if (raw.starts_with("vless://")) {
      EXPECT_TRUE(parseVlessView(raw, view)) << raw;
    }
  }
}

TEST(NodeTransport, Table) {
  struct Case {
    std::map<std::string, std::string> q;
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {{{"type", "phantom"}, {"phantom_layer", "cdn_direct"}}, "", "vless"},
      {{{"type", "phantom"}}, "", "phantom"},
      {{{"type", "PHANTOM"}, {"phantom_layer", " hy2 "}}, "", "hy2"},
      {{{"type", "tcp"}, {"phantom_layer", "reality"}}, "tolvo-phantom://x", "vless"},
      {{{"type", "Hysteria2"}}, "", "hy2"},
      {{}, "HY2://p@h", "hy2"},
      {{{"type", "wireguard"}}, "", "awg"},
      {{}, "#tolvo-awg:abc", "awg"},
      {{{"type", "xhttp"}}, "vless://id@h", "vless"},
      {{}, "", "vless"},
  };
  for (const auto& c : cases) {
    Node n;
    n.Q = c.q;
    n.Raw = c.raw;
    EXPECT_EQ(nodeTransport(n), c.want) << c.raw << " " << n.param("type");
  }
}

}  // namespace
}  // namespace tolvo::links
