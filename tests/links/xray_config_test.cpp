#include "links/xray_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "kit/dns_blackhole.h"
#include "links/phantom.h"
#include "links/xray_fixture.h"

namespace tolvo::links {
namespace {

using base::Json;

const HostResolver kNoLookups = tableResolver({});

std::string vless(const std::string& query, const std::string& host = "v.example.com:443") {
  return "vless://" + kUuid + "@" + host + "?" + query;
}

Json config(const std::string& raw, const std::string& mode = "proxy",
            const std::string& profile = "bypass-ru", bool fragment = false) {
  return xrayConfig(mode, profile, fragment, {}, mustParse(raw), kNoLookups);
}

const Json& outbound(const Json& cfg, const std::string& tag) {
  for (const auto& o : cfg["outbounds"])
    if (o["tag"] == tag) return o;
  static const Json none;
  return none;
}

TEST(XrayFrame, InboundsByModeAndTransport) {
  struct Case {
    std::string raw;
    std::string mode;
    size_t inbounds;
    int mtu;
    size_t gateways;
    Json dns;
    Json sniff;
  };
  const std::string hy2 = "hy2://u:p@h.example.com?mtu=";
  const Json vlessDns = {kPortalResolver1, kPortalResolver2, kCloudflareResolver};
  const Json sideDns = {kCloudflareResolver, kGoogleResolver};
  const Json full = {"http", "tls", "quic"}, two = {"http", "tls"};
  const Case cases[] = {
      {vless("pbk=" + kPbk), "proxy", 3, 0, 0, nullptr, full},
      {vless("pbk=" + kPbk), "TUN", 3, 0, 0, nullptr, full},
      {vless("pbk=" + kPbk), "tun", 4, 1400, 2, vlessDns, full},
      {hy2 + "1250", "tun", 4, 1250, 1, sideDns, two},
      {hy2 + "1350", "tun", 4, 1280, 1, sideDns, two},
      {"awg://" + kAwgPayload, "tun", 4, 1280, 1, sideDns, two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + " " + c.mode);
    const Json cfg = config(c.raw, c.mode);
    const Json& in = cfg["inbounds"];
    ASSERT_EQ(in.size(), c.inbounds);
    EXPECT_EQ(in[0]["tag"], "api");
    EXPECT_EQ(in[0]["port"], 10887);
    EXPECT_EQ(in[1]["port"], 10808);
    EXPECT_EQ(in[1]["sniffing"]["destOverride"], c.sniff);
    EXPECT_EQ(in[2]["port"], 10809);
    EXPECT_EQ(in[2]["sniffing"]["destOverride"], two);  // never "quic"
    const Json& rules = cfg["routing"]["rules"];
    const Json& lastRule = rules[rules.size() - 1];
    if (c.inbounds == 3) {
      EXPECT_EQ(lastRule["inboundTag"], Json({"socks", "http"}));
      continue;
    }
    EXPECT_EQ(lastRule["inboundTag"], Json({"socks", "http", "tun"}));
    const Json& tun = in[3];
    EXPECT_EQ(tun["tag"], "tun");
    EXPECT_EQ(tun["settings"]["name"], "tolvo0");
    EXPECT_EQ(tun["settings"]["mtu"], c.mtu);
    EXPECT_EQ(tun["settings"]["gateway"].size(), c.gateways);
    EXPECT_EQ(tun["settings"]["autoSystemRoutingTable"].size(), c.gateways);
    EXPECT_EQ(tun["settings"]["dns"], c.dns);
    EXPECT_EQ(tun["sniffing"]["destOverride"], c.sniff);
  }
}

TEST(XrayFrame, PhantomLayerBuildsTheLayersOwnTunnel) {
  const Json bundle = {{"v", 1},
                       {"order", {"hy2", "reality"}},
                       {"uris", {{"hy2", "hy2://u:p@127.0.0.1:4443"}, {"reality", vless("pbk=" + kPbk)}}}};
  const std::string raw = "tolvo-phantom://" + base::base64Encode(bundle.dump(), base::B64::RawUrl);
  auto tcp = pickPhantomDial(raw, "", nullptr, false, true);
  ASSERT_TRUE(tcp.ok()) << tcp.error().text();
  const Json viaTcp = xrayConfig("proxy", "bypass-ru", false, {}, tcp->node, kNoLookups);
  EXPECT_EQ(outbound(viaTcp, "proxy")["protocol"], "vless");
  EXPECT_EQ(viaTcp["routing"]["domainStrategy"], "IPIfNonMatch");
  auto udp = pickPhantomDial(raw, "hy2", nullptr, true, false);
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  const Json viaUdp = xrayConfig("tun", "bypass-ru", false, {}, udp->node, kNoLookups);
  EXPECT_EQ(outbound(viaUdp, "proxy")["protocol"], "hysteria");
  EXPECT_EQ(viaUdp["routing"]["domainStrategy"], "AsIs");
  EXPECT_EQ(viaUdp["inbounds"][3]["settings"]["mtu"], 1280);
  // The bundle's own node is no tunnel: the check refuses it.
  EXPECT_FALSE(checkNodeForXray(mustParse(raw)).ok());
}

TEST(XrayOutbounds, Vless) {
  {
    // No type and no security: REALITY over TCP with its defaults, the flow kept.
    const Json p = outbound(config(vless("pbk=" + kPbk + "&flow=xtls-rprx-vision")), "proxy");
    EXPECT_EQ(p["streamSettings"]["network"], "tcp");
    EXPECT_EQ(p["streamSettings"]["security"], "reality");
    EXPECT_EQ(p["streamSettings"]["realitySettings"]["fingerprint"], "safari");
    EXPECT_EQ(p["streamSettings"]["realitySettings"]["spiderX"], "/");
    EXPECT_EQ(p["streamSettings"]["realitySettings"]["serverName"], "v.example.com");
    EXPECT_EQ(p["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
    EXPECT_EQ(p["settings"]["vnext"][0]["users"][0]["level"], 8);
  }
  {
    // The network is compared as written: "TCP" keeps no flow.
    const Json p = outbound(config(vless("type=TCP&pbk=" + kPbk + "&flow=xtls-rprx-vision")), "proxy");
    EXPECT_EQ(p["streamSettings"]["network"], "TCP");
    EXPECT_EQ(p["settings"]["vnext"][0]["users"][0]["flow"], "");
  }
  {
    const Json pinned = outbound(config(vless("security=tls&sni=s.example.com&pinSha256=" + kPin)), "proxy");
    const Json& tls = pinned["streamSettings"]["tlsSettings"];
    EXPECT_EQ(tls["pinnedPeerCertSha256"], kPin);
    EXPECT_FALSE(tls.contains("verifyPeerCertByName"));
    EXPECT_EQ(tls["alpn"], Json({"h2", "http/1.1"}));
    const Json plain = outbound(config(vless("security=tls&sni=s.example.com")), "proxy");
    EXPECT_EQ(plain["streamSettings"]["tlsSettings"]["verifyPeerCertByName"], "s.example.com");
    EXPECT_EQ(plain["streamSettings"]["tlsSettings"]["fingerprint"], "chrome");
  }
  {
    const Json x =
        outbound(config(vless("type=xhttp&security=tls&sni=s.example.com&host=h.example.com")), "proxy");
    const Json& xs = x["streamSettings"]["xhttpSettings"];
    EXPECT_EQ(xs["path"], "/tolvo");
    EXPECT_EQ(xs["host"], "h.example.com");
    EXPECT_EQ(xs["mode"], "auto");
    EXPECT_EQ(xs["scMaxConcurrentPosts"], 10);
    EXPECT_FALSE(xs.contains("extra"));
  }
  for (const char* extra : {"%5B1%2C2%5D", "%7B%7D", "not-json"}) {
    const Json x = outbound(config(vless(std::string("type=xhttp&security=tls&extra=") + extra)), "proxy");
    EXPECT_FALSE(x["streamSettings"]["xhttpSettings"].contains("extra")) << extra;
  }
}

// Secrets and names spelled by escapes reach the core byte for byte, and a second decoding that
// would give bytes that are not UTF-8 counts as failed, so the written file never holds U+FFFD.
TEST(XrayOutbounds, TextsGoOutUnchanged) {
  const std::string pass = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";  // "пароль"
  struct Case {
    std::string raw;
    std::vector<std::string> path;  // inside the proxy outbound
    std::string want;
  };
  const Case cases[] = {
      {"hy2://u:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@h.example.com",
       {"streamSettings", "hysteriaSettings", "auth"},
       "u:" + pass},
      {"vless://%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@v.example.com?pbk=" + kPbk,
       {"settings", "vnext", "0", "users", "0", "id"},
       pass},
      {vless("pbk=" + kPbk + "&spx=%25FF"), {"streamSettings", "realitySettings", "spiderX"}, ""},
      {vless("type=xhttp&security=tls&path=%25C3%2528"), {"streamSettings", "xhttpSettings", "path"}, ""},
      {vless("type=xhttp&security=tls&path=%25D0%25BF"),
       {"streamSettings", "xhttpSettings", "path"},
       "\xD0\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string written = base::dumpJSON(config(c.raw));
    EXPECT_EQ(written.find("\xEF\xBF\xBD"), std::string::npos);
    const Json back = base::parseJSON(written).valueOr(Json());
    const Json* at = &outbound(back, "proxy");
    for (const auto& key : c.path) at = key == "0" ? &(*at)[0] : &(*at)[key];
    EXPECT_EQ(*at, c.want);
  }

  // An xhttp extra within its bounds goes out as the link wrote it.
  const Json extra = {{"xmux", {{"maxConcurrency", "16-32"}}}, {"noSSEHeader", true}};
  const std::string text = base::dumpJSON(extra, -1);
  const Json x = outbound(config(vless("type=xhttp&security=tls&extra=" + text)), "proxy");
  EXPECT_EQ(x["streamSettings"]["xhttpSettings"]["extra"], extra);
}

TEST(XrayOutbounds, SecurityIsReadIgnoringCase) {
  // The core lower-cases the security name; the settings that go with it must follow.
  const Json reality =
      outbound(config(vless("security=REALITY&pbk=" + kPbk + "&flow=xtls-rprx-vision")), "proxy");
  EXPECT_EQ(reality["streamSettings"]["security"], "REALITY");
  EXPECT_EQ(reality["streamSettings"]["realitySettings"]["publicKey"], kPbk);
  EXPECT_EQ(reality["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
  const Json tlsCfg = config(vless("security=Tls&sni=s.example.com"), "proxy", "bypass-ru", true);
  const Json tls = outbound(tlsCfg, "proxy");
  EXPECT_EQ(tls["streamSettings"]["tlsSettings"]["serverName"], "s.example.com");
  EXPECT_EQ(tls["streamSettings"]["sockopt"]["dialerProxy"], "fragment");
  EXPECT_FALSE(outbound(tlsCfg, "fragment").is_null());
}

TEST(XrayOutbounds, FragmentOnlyForVlessOverTls) {
  struct Case {
    std::string raw;
    bool option;
    bool used;
  };
  const Case cases[] = {
      {vless("security=tls"), true, true},
      {vless("security=tls"), false, false},
      {vless("pbk=" + kPbk), true, false},
      {"hy2://u:p@h.example.com", true, false},
  };
  for (const auto& c : cases) {
    const Json cfg = config(c.raw, "proxy", "bypass-ru", c.option);
    EXPECT_EQ(cfg["outbounds"].size(), c.used ? 4u : 3u) << c.raw;
    const Json sockopt = outbound(cfg, "proxy")["streamSettings"].value("sockopt", Json::object());
    EXPECT_EQ(sockopt.contains("dialerProxy"), c.used) << c.raw;
    if (c.used) {
      EXPECT_EQ(cfg["outbounds"][3]["settings"]["fragment"]["packets"], "tlshello");
    }
  }
}

TEST(XrayOutbounds, Hy2AndAwg) {
  const Json insecure = xrayOutboundHy2(mustParse("hy2://u:p@h.example.com?insecure=1"));
  EXPECT_FALSE(insecure["streamSettings"]["tlsSettings"].contains("pinnedPeerCertSha256"));
  EXPECT_FALSE(insecure["streamSettings"]["tlsSettings"].contains("verifyPeerCertByName"));
  EXPECT_EQ(insecure["streamSettings"]["hysteriaSettings"]["auth"], "u:p");
  const Json verified = xrayOutboundHy2(mustParse("hy2://u:p@h.example.com?sni=s.example.com"));
  EXPECT_EQ(verified["streamSettings"]["tlsSettings"]["verifyPeerCertByName"], "s.example.com");

  Node awg = mustParse("awg://" + kAwgPayload);  // keep-alive 90, address without prefix, both defaults
  Json w = xrayOutboundAwg(awg);
  EXPECT_EQ(w["settings"]["peers"][0]["keepAlive"], 60);
  EXPECT_EQ(w["settings"]["address"], Json({"10.8.0.2/32"}));
  EXPECT_EQ(w["settings"]["peers"][0]["allowedIPs"], Json({"0.0.0.0/0"}));
  awg.Q["keepalive"] = "0";
  awg.Q["address"] = "fd00::2";
  awg.Q["allowedips"] = "::/0";
  w = xrayOutboundAwg(awg);
  EXPECT_EQ(w["settings"]["peers"][0]["keepAlive"], 15);
  EXPECT_EQ(w["settings"]["address"], Json({"fd00::2/128"}));
  EXPECT_EQ(w["settings"]["peers"][0]["allowedIPs"], Json({"0.0.0.0/0"}));
}

TEST(XrayRouting, Profiles) {
  const std::string v = vless("pbk=" + kPbk);
  auto has = [](const Json& rules, const Json& ip) {
    for (const auto& r : rules)
      if (r.contains("ip") && r["ip"] == ip) return true;
    return false;
  };
  const Json ru = config(v, "proxy", "");
  EXPECT_EQ(nlohmann::json(ru), nlohmann::json(config(v, "proxy", "bypass-ru")));
  EXPECT_EQ(ru["routing"]["domainStrategy"], "IPIfNonMatch");
  EXPECT_TRUE(has(ru["routing"]["rules"], Json({"geoip:ru"})));
  EXPECT_EQ(ru["dns"]["servers"][0]["domains"].size(), 45u);

  const Json all = config(v, "proxy", "proxy-all");
  EXPECT_FALSE(has(all["routing"]["rules"], Json({"geoip:ru"})));
  EXPECT_EQ(all["dns"]["servers"].size(), 3u);
  EXPECT_EQ(all["dns"]["servers"][0]["domains"], Json(portalDirectDomains()));
  const Json& rules = all["routing"]["rules"];
  EXPECT_EQ(rules[rules.size() - 2]["domain"].size(), 34u);

  for (const std::string& side : {std::string("hy2://u:p@h.example.com"), "awg://" + kAwgPayload}) {
    const Json s = config(side, "proxy", "bypass-ru");
    EXPECT_EQ(s["routing"]["domainStrategy"], "AsIs");
    EXPECT_EQ(s["dns"]["servers"], Json({kGoogleDohURL, kCloudflareResolver}));
    EXPECT_EQ(s["routing"]["rules"].back()["network"], "tcp,udp");
    EXPECT_FALSE(has(s["routing"]["rules"], Json({"geoip:ru"})));
  }
}

TEST(XrayRouting, DirectLists) {
  const auto ru = ruDirectDomains();
  const auto portal = portalDirectDomains();
  ASSERT_EQ(ru.size(), 45u);
  ASSERT_EQ(portal.size(), 34u);
  EXPECT_TRUE(std::equal(portal.begin(), portal.end(), ru.begin()));
  auto count = [](auto b, auto e, const char* prefix) {
    return std::count_if(b, e, [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count(portal.begin(), portal.begin() + 18, "domain:"), 18);
  EXPECT_EQ(count(portal.begin() + 18, portal.begin() + 27, "regexp:.*\\."), 9);
  EXPECT_EQ(count(portal.begin() + 27, portal.end(), "domain:"), 7);
  EXPECT_EQ(count(ru.begin() + 34, ru.begin() + 37, "regexp:.*\\."), 3);
  EXPECT_EQ(count(ru.begin() + 37, ru.end(), "domain:"), 8);
  EXPECT_EQ(ru[18], "regexp:.*\\.yandex\\.ru$");
}

TEST(XrayRouting, ServerBypassRules) {
  const HostResolver dns = tableResolver({
      {"two.example.com", {"203.0.113.1", "::ffff:203.0.113.2", "203.0.113.1"}},
  });
  auto rules = [&](const std::string& host, std::vector<std::string> extra = {}) {
    Node n;
    n.Host = host;
    return serverBypassRules(extra, n, dns);
  };
  EXPECT_EQ(rules("198.51.100.1"),
            Json::parse(R"([{"type":"field","ip":["198.51.100.1"],"outboundTag":"direct"}])"));
  EXPECT_EQ(rules("two.example.com"), Json::parse(R"([
      {"type":"field","domain":["full:two.example.com"],"outboundTag":"direct"},
      {"type":"field","ip":["203.0.113.1"],"outboundTag":"direct"},
      {"type":"field","ip":["203.0.113.2"],"outboundTag":"direct"}])"));
  EXPECT_EQ(rules("2001:db8::1", {" 2001:db8::1 ", "", "198.51.100.9"}).size(), 2u);
  // A look-up that fails leaves the domain rule alone.
  EXPECT_EQ(rules("gone.example.com"),
            Json::parse(R"([{"type":"field","domain":["full:gone.example.com"],"outboundTag":"direct"}])"));
}

TEST(XrayRouting, BypassHostsCarryNoRuleSyntax) {
  // Hosts come from subscription text; a prefix or a bare substring would change what the core
  // sends outside the tunnel or make it read files.
  const char* crafted[] = {"regexp:.*", "geosite:category-ads", "ext:/etc/passwd:x",  "keyword:",
                           "com",       "a b.example.com",      "evil.example.com,x", "домен.рф"};
  for (const char* host : crafted) {
    Node n;
    n.Host = "198.51.100.1";
    const Json r = serverBypassRules({host}, n, tableResolver({{host, {"203.0.113.77"}}}));
    for (const auto& rule : r) {
      if (!rule.contains("domain")) continue;
      for (const auto& d : rule["domain"]) {
        EXPECT_EQ(d.get<std::string>().rfind("full:", 0), 0u) << host;
        EXPECT_TRUE(isHostNameText(d.get<std::string>().substr(5))) << host;
      }
    }
  }
  EXPECT_FALSE(isHostNameText("regexp:.*"));
  EXPECT_FALSE(isHostNameText(""));
  EXPECT_TRUE(isHostNameText("Srv-1.example.COM"));
  Node n;
  n.Host = "Srv-1.Example.com";
  EXPECT_EQ(serverBypassRules({}, n, kNoLookups)[0]["domain"][0], "full:srv-1.example.com");
}

TEST(XrayRouting, SidecarHostsFromLinks) {
  const std::vector<std::string> working = {vless("pbk=" + kPbk, "w.example.com"),
                                            "hy2://u:p@a.example.com:1?x"};
  const std::vector<std::string> nodes = {"hy2://u:p@a.example.com:2", "HY2://u:p@b.example.com",
                                          "awg://" + kAwgPayload, "hy2://broken"};
  const std::vector<std::string> filtered = {"hysteria2://u:p@b.example.com:9", "hy2://u:p@c.example.com"};
  EXPECT_EQ(sidecarBypassHostsFromLinks(working, nodes, filtered),
            (std::vector<std::string>{"a.example.com", "b.example.com", "198.51.100.20", "c.example.com"}));
  EXPECT_EQ(sidecarBypassHostsFromLinks({}, {"hy2://u:p@s.example.com:1", "hy2://u:q@s.example.com:2"}, {}),
            (std::vector<std::string>{"s.example.com"}));
}

TEST(XrayRouting, LookupsAreTimed) {
  if (!testkit::canEnterDnsBlackhole()) GTEST_SKIP() << "needs private mount and network namespaces";
  EXPECT_EXIT(
      {
        const int fd = testkit::enterDnsBlackhole();
        if (fd < 0) std::_Exit(3);
        Node n;
        n.Host = "slow.example.com";
        const auto start = std::chrono::steady_clock::now();
        const Json rules = serverBypassRules({}, n, timedHostResolver(300));
        const auto took = std::chrono::steady_clock::now() - start;
        const bool asked = testkit::blackholeGotQuery(fd, 0);
        const bool onlyDomain = rules.size() == 1 && rules[0]["domain"][0] == "full:slow.example.com";
        std::_Exit(asked && onlyDomain && took < std::chrono::seconds(2) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(XrayNodeCheck, RefusesWhatTheCoreRefuses) {
  struct Case {
    std::string raw;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {vless("pbk=" + kPbk), ""},
      {vless("pbk=" + kPbk, "v.example.com:70000"), "неверный порт сервера: 70000"},
      {vless("pbk=" + kPbk, "v.example.com:0"), "неверный порт сервера: 0"},
      {"vless://@v.example.com?pbk=" + kPbk, "пустой id в vless-ссылке"},
      {"vless://" + std::string(31, 'a') + "@v.example.com?pbk=" + kPbk, "неверный id в vless-ссылке"},
      {"vless://short-id@v.example.com?pbk=" + kPbk, ""},
      {vless("pbk=" + kPbk + "&encryption=aes"), "неверный encryption в vless-ссылке: aes"},
      {vless("pbk=" + kPbk + "&flow=xtls-rprx-direct"), "неверный flow в vless-ссылке: xtls-rprx-direct"},
      {vless("type=ws&security=reality&pbk=" + kPbk), "REALITY не работает поверх ws"},
      {vless("pbk=short"), "неверный pbk в vless-ссылке"},
      {vless("pbk=" + kPbk + "&sid=abc"), "неверный sid в vless-ссылке"},
      {vless("type=h2&security=tls"), "неподдерживаемый type в vless-ссылке: h2"},
      {vless("security=xtls"), "неподдерживаемый security в vless-ссылке: xtls"},
      {vless("type=xhttp&security=tls&mode=fast"), "неверный mode в vless-ссылке: fast"},
      {"hy2://u:p@h.example.com:65536", "неверный порт сервера: 65536"},
      {"hy2://u:p@h.example.com:65535", ""},
      {"awg://" + kAwgPayload, ""},
  };
  for (const auto& c : cases) {
    const auto st = checkNodeForXray(mustParse(c.raw));
    if (!*c.error) {
      EXPECT_TRUE(st.ok()) << c.raw << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.raw;
      EXPECT_EQ(st.error().text(), c.error) << c.raw;
    }
  }
  Node awg = mustParse("awg://" + kAwgPayload);
  awg.Q["publickey"] = "not-a-key";
  EXPECT_EQ(checkNodeForXray(awg).error().text(), "неверный ключ AmneziaWG");
}

TEST(XrayNodeCheck, TheCoreRefusesWhatTheCheckRefuses) {
  // Without the check these nodes would give configurations that fail only when the core starts.
  CoreHome core;
  for (const std::string& raw :
       {vless("pbk=" + kPbk, "v.example.com:70000"), "vless://@v.example.com?pbk=" + kPbk,
        vless("type=ws&security=reality&pbk=" + kPbk)}) {
    const Node n = mustParse(raw);
    ASSERT_FALSE(checkNodeForXray(n).ok()) << raw;
    EXPECT_NE(
        core.check(xrayConfig("proxy", "bypass-ru", false, {}, n, kNoLookups), xrayRunEnv(core.coreDir())),
        "")
        << raw;
  }
}

}  // namespace
}  // namespace tolvo::links
