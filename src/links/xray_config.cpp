/*
 * Checks a node against what the core accepts and builds the core's whole JSON configuration for
 * one node. checkNodeForXray picks its checks by nodeTransport: hy2 and awg get short key or
 * password checks, and everything else goes through checkVless. xrayConfig takes the proxy
 * outbound from xrayProxyOutbound, adds the loopback inbounds, the direct and block outbounds and
 * the routing from buildRouting, then wraps them in the DNS, policy and stats frame. The sidecar
 * transports, hy2 and awg, drop QUIC sniffing and IPv6 from the TUN and use other TUN resolvers.
 * xrayConfig never validates, so callers run checkNodeForXray first.
 */
#include "links/xray_config.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "links/hy2.h"
#include "links/link_url.h"
#include "links/share_link.h"
#include "links/xray_core.h"
#include "links/xray_routing.h"

namespace tolvo::links {
namespace {

using base::Json;

bool isSidecarTransport(const std::string& t) {
  return t == "hy2" || t == "awg";
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The core takes a UUID (32 to 36 characters, hex in groups of 8-4-4-4-12 with optional dashes) or
// any text of 1 to 30 characters, which it hashes into one.
bool isCoreUserId(const std::string& id) {
  // A text of 1 to 30 characters passes unchecked, because the core hashes it. A length of 31, or
  // above 36, is refused.
  const size_t len = id.size();
  if (len >= 1 && len <= 30) return true;
  if (len < 32 || len > 36) return false;
  std::string_view rest(id);
  // Each group may follow one optional dash, so 32 bare hex characters pass and so does the dashed
  // 8-4-4-4-12 form of 36. A leading dash before the first group is also skipped.
  for (size_t group : {8u, 4u, 4u, 4u, 12u}) {
    if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    if (rest.size() < group || !isHex(rest.substr(0, group))) return false;
    rest.remove_prefix(group);
  }
  return rest.empty();
}

bool isWireGuardKey(const std::string& key) {
  // 64 hex characters are 32 bytes written as hex. Otherwise the key passes when any base64
  // variant, padded or not and standard or URL alphabet, decodes it to exactly 32 bytes.
  if (key.size() == 64 && isHex(key)) return true;
  for (auto v : {base::B64::Std, base::B64::RawStd, base::B64::Url, base::B64::RawUrl}) {
    auto d = base::base64Decode(key, v);
    if (d && d->size() == 32) return true;
  }
  return false;
}

bool oneOf(const std::string& v, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return v == x; });
}

base::Status checkVless(const Node& n) {
  if (n.UUID.empty()) return base::Error("пустой id в vless-ссылке");
  if (!isCoreUserId(n.UUID)) return base::Error("неверный id в vless-ссылке");
  // The encryption parameter may be absent, "none", or any value starting with the
  // "mlkem768x25519plus." prefix.
  const std::string& enc = n.param("encryption");
  if (!enc.empty() && enc != "none" && enc.rfind("mlkem768x25519plus.", 0) != 0)
    return base::Error("неверный encryption в vless-ссылке: " + enc);
  // An absent type means tcp and an absent security means reality. The defaults are checked like
  // written values.
  const std::string net = n.param("type").empty() ? "tcp" : n.param("type");
  const std::string sec = n.param("security").empty() ? "reality" : n.param("security");
  const std::string netLower = base::toLower(net);
  const std::string secLower = base::toLower(sec);
  if (!oneOf(netLower,
             {"raw", "tcp", "xhttp", "splithttp", "kcp", "mkcp", "grpc", "ws", "websocket", "httpupgrade"}))
    return base::Error("неподдерживаемый type в vless-ссылке: " + net);
  if (!oneOf(secLower, {"none", "tls", "reality"}))
    return base::Error("неподдерживаемый security в vless-ссылке: " + sec);
  // flow is checked only for tcp with REALITY, where the vision flows apply. An empty flow passes.
  if (net == "tcp" && secLower == "reality" &&
      !oneOf(n.param("flow"), {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"}))
    return base::Error("неверный flow в vless-ссылке: " + n.param("flow"));
  if (secLower == "reality") {
    if (!oneOf(netLower, {"raw", "tcp", "xhttp", "splithttp", "grpc"}))
      return base::Error("REALITY не работает поверх " + net);
    const std::string& pbk = n.param("pbk");
    auto key = base::base64Decode(pbk, base::B64::RawUrl);
    // 32 key bytes need ceil(256 / 6) = 43 characters of unpadded URL-safe base64, so both the
    // length and the decoded size are required.
    if (pbk.size() != 43 || !key || key->size() != 32) return base::Error("неверный pbk в vless-ссылке");
    const std::string& sid = n.param("sid");
    // sid is an even number of hex characters, at most 16 (8 bytes). An empty sid passes.
    if (sid.size() > 16 || sid.size() % 2 != 0 || !isHex(sid))
      return base::Error("неверный sid в vless-ссылке");
    // spx defaults to "/" and is decoded first, so "%2Fpath" becomes "/path" and passes.
    const std::string spx = queryDecode(n.param("spx").empty() ? "/" : n.param("spx")).value_or("");
    if (!spx.empty() && spx.front() != '/') return base::Error("неверный spx в vless-ссылке");
  }
  // mode matters only for xhttp, and an empty mode counts as auto.
  if (net == "xhttp" && !oneOf(n.param("mode").empty() ? "auto" : n.param("mode"),
                               {"auto", "packet-up", "stream-up", "stream-one"}))
    return base::Error("неверный mode в vless-ссылке: " + n.param("mode"));
  return {};
}

Json sniffing(const Json& destOverride) {
  // routeOnly makes the core use the sniffed domain for rule matching only. Connections still go
  // to the original address.
  return Json{{"enabled", true}, {"routeOnly", true}, {"destOverride", destOverride}};
}

}  // namespace

base::Status checkNodeForXray(const Node& n) {
  // A host of only spaces counts as empty.
  if (base::trim(n.Host).empty()) return base::Error("пустой адрес сервера");
  if (n.Port < 1 || n.Port > 65535) return base::Error("неверный порт сервера: " + std::to_string(n.Port));
  const std::string t = nodeTransport(n);
  if (t == "hy2") {
    // The hy2 password may come from the parameter or, when that is empty, from the link's user
    // part.
    if (n.param("password").empty() && n.UUID.empty()) return base::Error("пустой пароль hy2");
    return {};
  }
  if (t == "awg") {
    // The private key falls back to the user part when the parameter is blank. Both keys must pass
    // isWireGuardKey.
    std::string secret = base::trim(n.param("privatekey"));
    if (secret.empty()) secret = n.UUID;
    if (!isWireGuardKey(secret) || !isWireGuardKey(base::trim(n.param("publickey"))))
      return base::Error("неверный ключ AmneziaWG");
    return {};
  }
  return checkVless(n);
}

base::Json xrayProxyOutbound(const Node& node, bool tlsFragment) {
  const std::string transport = nodeTransport(node);
  if (transport == "hy2") return xrayOutboundHy2(node);
  if (transport == "awg") return xrayOutboundAwg(node);
  // The VLESS outbound is sent through the fragment outbound only when usesTlsFragment allows it
  // for this node.
  return xrayOutboundVless(node, usesTlsFragment(node, tlsFragment));
}

base::Json xrayConfig(const std::string& mode, const std::string& routingProfile, bool tlsFragment,
                      const std::vector<std::string>& extraHosts, const Node& node,
                      const HostResolver& resolve) {
  // 1. Transport and the proxy outbound.
  const std::string transport = nodeTransport(node);
  const bool sidecar = isSidecarTransport(transport);
  // Computed with the same call as xrayProxyOutbound, so the proxy's fragment reference and the
  // fragment outbound added below always agree.
  const bool fragment = usesTlsFragment(node, tlsFragment);
  Json proxy = xrayProxyOutbound(node, tlsFragment);

  // 2. Inbounds.
  const bool tun = mode == "tun";
  // The inbounds whose traffic the rules route. The api inbound is left out.
  Json clientTags = Json::array({"socks", "http"});
  if (tun) clientTags.push_back("tun");
  // Sidecar transports do not sniff QUIC, so the socks and tun inbounds get only http and tls.
  const Json sniff = sidecar ? Json::array({"http", "tls"}) : Json::array({"http", "tls", "quic"});

  Json inbounds = Json::array();
  // The stats API listens on loopback at base::kStatsPort, which is the port the statsquery
  // command in xray_core dials.
  inbounds.push_back(Json{{"tag", "api"},
                          {"listen", "127.0.0.1"},
                          {"port", base::kStatsPort},
                          {"protocol", "dokodemo-door"},
                          {"settings", Json{{"address", "127.0.0.1"}}}});
  inbounds.push_back(Json{{"tag", "socks"},
                          {"listen", "127.0.0.1"},
                          {"port", base::kSocksPort},
                          {"protocol", "socks"},
                          {"settings", Json{{"udp", true}}},
                          {"sniffing", sniffing(sniff)}});
  inbounds.push_back(Json{{"tag", "http"},
                          {"listen", "127.0.0.1"},
                          {"port", base::kHttpProxyPort},
                          {"protocol", "http"},
                          {"sniffing", sniffing(Json::array({"http", "tls"}))}});
  if (tun) {
    Json s = Json::object();
    s["name"] = kTunName;
    // Sidecar TUNs take their MTU from hy2TunMTU with 1280 as the base, awg included. The others
    // use 1400.
    s["mtu"] = sidecar ? hy2TunMTU(1280, node) : 1400;
    // Sidecars get an IPv4-only gateway and default route. The others also route IPv6 through
    // ::/0.
    s["gateway"] =
        sidecar ? Json::array({"172.19.0.1/30"}) : Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/64"});
    s["autoSystemRoutingTable"] = sidecar ? Json::array({"0.0.0.0/0"}) : Json::array({"0.0.0.0/0", "::/0"});
    s["autoOutboundsInterface"] = "auto";
    // Sidecar TUNs use the Cloudflare and Google resolvers; the others use the two portal
    // resolvers and Cloudflare.
    s["dns"] = sidecar ? Json::array({kCloudflareResolver, kGoogleResolver})
                       : Json::array({kPortalResolver1, kPortalResolver2, kCloudflareResolver});
    inbounds.push_back(
        Json{{"tag", "tun"}, {"protocol", "tun"}, {"settings", s}, {"sniffing", sniffing(sniff)}});
  }

  // 3. The other outbounds.
  Json outbounds = Json::array({proxy});
  // The proxy stays first in outbounds, so the core uses it for traffic that no rule matches.
  outbounds.push_back(
      Json{{"protocol", "freedom"}, {"tag", "direct"}, {"settings", Json{{"domainStrategy", "UseIPv4"}}}});
  outbounds.push_back(Json{{"protocol", "blackhole"}, {"tag", "block"}});
  // Added only when the proxy dials through it by tag.
  if (fragment) outbounds.push_back(xrayOutboundFragment());

  // 4. Rules, with the look-ups of the bypass rules.
  const RoutingParts routing =
      buildRouting(effectiveRoutingProfile(transport, routingProfile), clientTags, extraHosts, node, resolve);

  // 5. The frame.
  Json dns = Json::object();
  dns["tag"] = "dns-in";
  // Static entries map the DoH host names to the resolvers' addresses, so looking up those names
  // needs no DNS query.
  dns["hosts"] = Json{{kGoogleDohHost, kGoogleResolver}, {kCloudflareDohHost, kCloudflareResolver}};
  dns["servers"] = routing.dnsServers;
  dns["queryStrategy"] = "UseIPv4";

  Json policy = Json::object();
  // Level 0 turns on per-user traffic counters. Level 8 adds timeouts in seconds: 300 idle, 20 for
  // the handshake, and 1 after either direction closes.
  policy["levels"] = Json{{"0", Json{{"statsUserUplink", true}, {"statsUserDownlink", true}}},
                          {"8", Json{{"connIdle", 300},
                                     {"handshake", 20},
                                     {"uplinkOnly", 1},
                                     {"downlinkOnly", 1},
                                     {"statsUserUplink", true},
                                     {"statsUserDownlink", true}}}};
  // These inbound and outbound counters are what the statsquery in xray_core reads as uplink and
  // downlink.
  policy["system"] = Json{{"statsInboundUplink", true},
                          {"statsInboundDownlink", true},
                          {"statsOutboundUplink", true},
                          {"statsOutboundDownlink", true}};

  Json cfg = Json::object();
  cfg["log"] = Json{{"loglevel", "warning"}};
  // An empty stats object is enough to turn on the core's counters.
  cfg["stats"] = Json::object();
  // The tag "api" matches the dokodemo-door inbound above, through which StatsService is reached.
  cfg["api"] = Json{{"tag", "api"}, {"services", Json::array({"StatsService"})}};
  cfg["policy"] = policy;
  cfg["dns"] = dns;
  cfg["inbounds"] = inbounds;
  cfg["outbounds"] = outbounds;
  cfg["routing"] = Json{{"domainStrategy", routing.domainStrategy}, {"rules", routing.rules}};
  return cfg;
}

}  // namespace tolvo::links
