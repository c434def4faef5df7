#include "links/share_link.h"

#include "base/text.h"
#include "links/awg.h"
#include "links/hy2.h"
#include "links/link_url.h"
#include "links/phantom.h"

namespace tolvo::links {

using base::Error;

bool isPhantomURI(std::string_view raw) {
  return base::istartsWith(base::trim(raw), "tolvo-phantom://");
}

bool isHy2URI(std::string_view raw) {
  std::string t = base::trim(raw);
  return base::istartsWith(t, "hy2://") || base::istartsWith(t, "hysteria2://");
}

bool isAwgURI(std::string_view raw) {
  std::string t = base::trim(raw);
  return base::istartsWith(t, "#tolvo-awg:") || base::istartsWith(t, "awg://");
}

bool isSidecarRaw(std::string_view raw) {
  return isHy2URI(raw) || isAwgURI(raw);
}

base::Result<Node> parseEndpoint(std::string_view raw) {
  std::string t = base::trim(raw);
  if (isPhantomURI(t)) return phantomToNode(t);
  if (isHy2URI(t)) {
    auto h = parseHy2(t);
    if (!h) return h.error();
    return hy2ToNode(*h);
  }
  if (isAwgURI(t)) {
    auto c = parseAwgLine(t);
    if (!c) return c.error();
    return awgToNode(*c);
  }
  return parseVless(t);
}

base::Result<Node> parseVless(std::string_view raw) {
  std::string t = base::trim(raw);
  if (!t.starts_with("vless://")) return Error("нужна vless://");
  auto parts = splitLink(t, PortRule::Digits);
  if (!parts) return parts.error();

  Node n;
  n.Q = parseQuery(parts->rawQuery);
  auto name = queryDecode(parts->fragment);
  n.Name = name && !name->empty() ? *name : parts->host;
  n.Port = 443;
  if (!parts->port.empty()) {
    // All digits here, so the only failure is a value beyond 64 bits.
    if (auto p = parseDecimal(parts->port)) n.Port = *p;
  }
  if (!parts->hasUserinfo || parts->host.empty()) return Error("битая vless-ссылка");
  n.UUID = parts->user;
  n.Host = parts->host;
  n.Raw = t;
  return n;
}

std::string nodeTransport(const Node& n) {
  std::string t = base::toLower(n.param("type"));
  if (t == "phantom" || isPhantomURI(n.Raw)) {
    std::string layer = base::trim(n.param("phantom_layer"));
    if (layer.empty()) return "phantom";
    return layer == "hy2" ? "hy2" : "vless";
  }
  if (t == "hy2" || t == "hysteria2" || isHy2URI(n.Raw)) return "hy2";
  if (t == "awg" || t == "wireguard" || isAwgURI(n.Raw)) return "awg";
  return "vless";
}

}  // namespace tolvo::links
