/*
 * Builds the core's outbound objects for a parsed link Node: VLESS with REALITY or TLS and an
 * optional xhttp transport, Hysteria 2, and WireGuard, each tagged "proxy", plus a "freedom"
 * outbound tagged "fragment". Link parameters that are empty fall back to fixed defaults. A VLESS
 * outbound built with withFragment dials through the outbound tagged "fragment", so
 * xrayOutboundFragment's object must sit in the same configuration; usesTlsFragment decides when
 * that applies.
 */
#include <string>

#include "base/text.h"
#include "links/hy2.h"
#include "links/link_url.h"
#include "links/share_link.h"
#include "links/xray_config.h"

namespace tolvo::links {
namespace {

using base::Json;

// An empty value counts as missing, so a parameter present but blank still takes the fallback.
const std::string& orElse(const std::string& v, const std::string& fallback) {
  return v.empty() ? fallback : v;
}

// A link that names no transport or security is read as tcp with REALITY.
std::string vlessNetwork(const Node& n) {
  return orElse(n.param("type"), "tcp");
}
std::string vlessSecurity(const Node& n) {
  return orElse(n.param("security"), "reality");
}

// The core lower-cases the security name, so a link that says "REALITY" must still get its
// REALITY settings.
bool isSecurity(const std::string& s, const char* name) {
  return base::iequals(s, name);
}

// The value, or the fallback when it is empty, goes through queryDecode; a value that fails to
// decode becomes an empty string, not the raw text.
std::string decodedOr(const std::string& v, const std::string& fallback) {
  return queryDecode(orElse(v, fallback)).value_or("");
}

Json xhttpSettings(const Node& n) {
  Json x = Json::object();
  x["path"] = decodedOr(n.param("path"), "/tolvo");
  x["mode"] = orElse(n.param("mode"), "auto");
  // Host falls back first to the sni parameter, then to the node's host; the key is left out only
  // when all three are empty.
  const std::string& host = orElse(n.param("host"), orElse(n.param("sni"), n.Host));
  if (!host.empty()) x["host"] = host;
  if (auto extra = xhttpExtra(n.param("extra")); extra && *extra) x["extra"] = std::move(**extra);
  x["scMaxConcurrentPosts"] = 10;
  x["scMaxEachPostBytes"] = 1000000;
  x["scMinPostsIntervalMs"] = 30;
  return x;
}

}  // namespace

// Both inputs are trimmed first, and a blank fingerprint becomes "chrome". A pin takes precedence
// over name checking; with no pin and no name, neither verification key is written. For example,
// pin "" and sni " cdn.example.com " give serverName and verifyPeerCertByName both
// "cdn.example.com".
base::Json tlsSettingsVlessCDN(const std::string& sni, const std::string& fp, const std::string& pin) {
  const std::string name = base::trim(sni);
  const std::string finger = base::trim(fp);
  Json t = Json::object();
  t["serverName"] = name;
  t["fingerprint"] = finger.empty() ? "chrome" : finger;
  t["alpn"] = Json::array({"h2", "http/1.1"});
  const std::string p = normalizePin(pin);
  if (!p.empty()) {
    t["pinnedPeerCertSha256"] = p;
  } else if (!name.empty()) {
    t["verifyPeerCertByName"] = name;
  }
  return t;
}

// True only when the option is on, the transport is neither hy2 nor awg, and the security is "tls"
// in any case. A link with no security parameter defaults to REALITY and never fragments.
bool usesTlsFragment(const Node& n, bool tlsFragment) {
  if (!tlsFragment) return false;
  const std::string t = nodeTransport(n);
  if (t == "hy2" || t == "awg") return false;
  return isSecurity(vlessSecurity(n), "tls");
}

base::Json xrayOutboundVless(const Node& n, bool withFragment) {
  const std::string net = vlessNetwork(n);
  const std::string sec = vlessSecurity(n);
  const bool reality = isSecurity(sec, "reality");
  const bool tls = isSecurity(sec, "tls");

  Json user = Json::object();
  user["id"] = n.UUID;
  user["encryption"] = orElse(n.param("encryption"), "none");
  // Flow is kept only for tcp with REALITY; any other pairing writes an empty flow, whatever the
  // link says.
  user["flow"] = (net == "tcp" && reality) ? n.param("flow") : "";
  user["level"] = 8;

  Json server = Json::object();
  server["address"] = n.Host;
  server["port"] = n.Port;
  server["users"] = Json::array({user});

  Json stream = Json::object();
  stream["network"] = net;
  stream["security"] = sec;
  if (reality) {
    Json r = Json::object();
    r["serverName"] = orElse(n.param("sni"), n.Host);
    r["fingerprint"] = orElse(n.param("fp"), "safari");
    r["publicKey"] = n.param("pbk");
    r["shortId"] = n.param("sid");
    r["spiderX"] = decodedOr(n.param("spx"), "/");
    stream["realitySettings"] = r;
  } else if (tls) {
    stream["tlsSettings"] =
        tlsSettingsVlessCDN(orElse(n.param("sni"), n.Host), orElse(n.param("fp"), "chrome"),
                            orElse(n.param("pinSHA256"), n.param("pinSha256")));
  }
  if (net == "xhttp") stream["xhttpSettings"] = xhttpSettings(n);
  Json sockopt = Json::object();
  sockopt["domainStrategy"] = "UseIPv4";
  sockopt["tcpNoDelay"] = true;
  sockopt["tcpKeepAliveIdle"] = 15;
  sockopt["tcpKeepAliveInterval"] = 15;
  sockopt["udpFragment"] = true;
  // Sends this outbound's connections through the "fragment" outbound's sockets.
  if (withFragment) sockopt["dialerProxy"] = "fragment";
  stream["sockopt"] = sockopt;

  Json out = Json::object();
  out["protocol"] = "vless";
  out["tag"] = "proxy";
  out["settings"] = Json{{"vnext", Json::array({server})}};
  out["streamSettings"] = stream;
  return out;
}

base::Json xrayOutboundFragment() {
  Json fragment = {
      {"packets", "tlshello"}, {"length", "50-100"}, {"interval", "10-20"}, {"maxSplit", "100-150"}};
  Json noise = {{"type", "rand"}, {"packet", "10-20"}, {"delay", "10-16"}, {"applyTo", "ip"}};
  Json out = Json::object();
  out["protocol"] = "freedom";
  out["tag"] = "fragment";
  out["settings"] = Json{{"fragment", fragment}, {"noises", Json::array({noise})}};
  out["streamSettings"] = Json{{"network", "raw"}, {"security", ""}, {"sockopt", Json{{"tcpNoDelay", true}}}};
  return out;
}

// Auth is "user:password" with user defaulting to "u" and password to the node's UUID, so password
// "p" gives "u:p"; an empty password gives empty auth. Insecure is "1" or "true" in any case. A
// pin wins; otherwise the name is verified only when not insecure and the sni is not blank.
base::Json xrayOutboundHy2(const Node& n) {
  const std::string& password = orElse(n.param("password"), n.UUID);
  const std::string& user = orElse(n.param("user"), "u");
  const std::string& sni = orElse(n.param("sni"), n.Host);
  const std::string& ins = n.param("insecure");
  const bool insecure = ins == "1" || base::iequals(ins, "true");
  const std::string pin = normalizePin(orElse(n.param("pinSHA256"), n.param("pinSha256")));
  const std::string auth = password.empty() ? "" : user + ":" + password;

  Json tls = Json::object();
  tls["serverName"] = sni;
  tls["fingerprint"] = "chrome";
  tls["alpn"] = Json::array({"h3"});
  if (!pin.empty()) {
    tls["pinnedPeerCertSha256"] = pin;
  } else if (!insecure && !base::trim(sni).empty()) {
    tls["verifyPeerCertByName"] = sni;
  }

  Json quic = Json::object();
  quic["keepAlivePeriod"] = 10;
  quic["maxIdleTimeout"] = 120;
  quic["congestion"] = "bbr";
  quic["bbrProfile"] = "aggressive";
  quic["disablePathMTUDiscovery"] = true;
  // The stream windows are 8 MiB and the connection windows 20 MiB.
  quic["initStreamReceiveWindow"] = 8388608;
  quic["maxStreamReceiveWindow"] = 8388608;
  quic["initConnectionReceiveWindow"] = 20971520;
  quic["maxConnectionReceiveWindow"] = 20971520;

  Json stream = Json::object();
  stream["method"] = "hysteria";
  stream["network"] = "hysteria";
  stream["security"] = "tls";
  stream["tlsSettings"] = tls;
  stream["hysteriaSettings"] = Json{{"version", 2}, {"auth", auth}, {"udpIdleTimeout", 120}};
  stream["finalmask"] = Json{{"quicParams", quic}};

  Json out = Json::object();
  out["protocol"] = "hysteria";
  out["tag"] = "proxy";
  out["settings"] = Json{{"version", 2}, {"address", n.Host}, {"port", n.Port}};
  out["streamSettings"] = stream;
  return out;
}

base::Json xrayOutboundAwg(const Node& n) {
  std::string secret = base::trim(n.param("privatekey"));
  if (secret.empty()) secret = n.UUID;
  const std::string publicKey = base::trim(n.param("publickey"));
  std::string endpoint = base::trim(n.param("endpoint"));
  if (endpoint.empty()) endpoint = n.Host + ":" + std::to_string(n.Port);
  std::string address = base::trim(n.param("address"));
  if (address.empty()) address = "10.66.0.2/32";
  // An address without a prefix length gets "/32", or "/128" when it contains ':'; "fd00::2"
  // becomes "fd00::2/128".
  if (address.find('/') == std::string::npos)
    address += address.find(':') == std::string::npos ? "/32" : "/128";

  Json allowed = Json::array();
  for (const std::string& item : base::split(orElse(n.param("allowedips"), "0.0.0.0/0"), ',')) {
    const std::string a = base::trim(item);
    if (a.empty() || a == "::/0") continue;
    allowed.push_back(a);
  }
  if (allowed.empty()) allowed.push_back("0.0.0.0/0");

  // A value that does not parse becomes 0 and is then raised to 15. The result is clamped to
  // 15..60, so "5" gives 15 and "90" gives 60.
  int64_t keepAlive = parseDecimal(orElse(n.param("keepalive"), "20")).value_or(0);
  if (keepAlive < 15) keepAlive = 15;
  if (keepAlive > 60) keepAlive = 60;

  Json peer = Json::object();
  peer["publicKey"] = publicKey;
  peer["endpoint"] = endpoint;
  peer["allowedIPs"] = allowed;
  peer["keepAlive"] = keepAlive;

  Json settings = Json::object();
  settings["secretKey"] = secret;
  settings["address"] = Json::array({address});
  settings["noKernelTun"] = true;
  settings["mtu"] = 1120;
  settings["domainStrategy"] = "ForceIPv4";
  settings["peers"] = Json::array({peer});

  Json out = Json::object();
  out["protocol"] = "wireguard";
  out["tag"] = "proxy";
  out["settings"] = settings;
  return out;
}

}  // namespace tolvo::links
