#include "links/face_kind.h"

#include <arpa/inet.h>

#include <initializer_list>

#include "base/text.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

bool hasAny(const std::string& s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string faceKindName(int kind) {
  static const char* const kNames[] = {"tolvo_o",    "tolvo_o2", "tolvo_q", "tolvo_p", "tolvo_f",
                                       "cdn_direct", "tolvo_h",  "cf_edge", "reality", "xhttp_reality"};
  return kind >= 0 && kind <= 9 ? kNames[kind] : "other";
}

bool isIpv4Host(std::string_view host) {
  std::string h = base::trim(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  for (int i = 0; i < 10; ++i)
    if (buf[i] != 0) return false;
  return buf[10] == 0xff && buf[11] == 0xff;
}

FaceKind faceKindOfNode(const Node& node) {
  const std::string n = base::toLower(node.Name);
  std::string t = base::toLower(node.param("type"));
  if (t.empty()) t = "tcp";
  std::string s = base::toLower(node.param("security"));
  if (s.empty()) s = "reality";
  const std::string p = base::toLower(node.param("path"));
  const std::string f = base::toLower(node.param("fp"));
  const bool ip4 = isIpv4Host(base::toLower(base::trim(node.Host)));

  if (hasAny(n, {"cdn-direct", "cdn2-direct"})) return FaceKind::CdnDirect;
  if (t == "xhttp" && s == "tls") {
    if (hasAny(n, {"tolvo-h", "tolvo_h"}) || hasAny(p, {"/tolvo-h"})) return FaceKind::TolvoH;
    if (hasAny(n, {"tolvo-p", "tolvo_p"}) || hasAny(p, {"/tolvo-p"})) return FaceKind::TolvoP;
    if (hasAny(n, {"tolvo-q", "tolvo_q"}) || hasAny(p, {"/tolvo-q"})) return FaceKind::TolvoQ;
    if (hasAny(n, {"tolvo-o2", "tolvo_o2"}) || (node.Port == 2096 && ip4)) return FaceKind::TolvoO2;
    if (hasAny(n, {"tolvo-f", "tolvo_f"})) return FaceKind::TolvoF;
    if (ip4 && hasAny(f, {"firefox"})) return FaceKind::TolvoF;
    if (hasAny(n, {"tolvo-o", "tolvo_o"}) || ip4) return FaceKind::TolvoO;
    return FaceKind::CfEdge;
  }
  // The longer "tolvo-o2" comes before "tolvo-o", which it contains.
  if (hasAny(n, {"tolvo-o2", "tolvo_o2"})) return FaceKind::TolvoO2;
  if (hasAny(n, {"tolvo-q", "tolvo_q"})) return FaceKind::TolvoQ;
  if (hasAny(n, {"tolvo-p", "tolvo_p"})) return FaceKind::TolvoP;
  if (hasAny(n, {"tolvo-h", "tolvo_h"})) return FaceKind::TolvoH;
  if (hasAny(n, {"tolvo-f", "tolvo_f"})) return FaceKind::TolvoF;
  if (hasAny(n, {"tolvo-o", "tolvo_o"})) return FaceKind::TolvoO;
  if (hasAny(n, {"cdn"})) return ip4 ? FaceKind::CdnDirect : FaceKind::CfEdge;
  if (t == "xhttp" && s == "reality") return FaceKind::XhttpReality;
  if (t == "tcp" && s == "reality") return FaceKind::Reality;
  return FaceKind::Other;
}

FaceKind faceKindOfRaw(std::string_view raw) {
  auto n = parseVless(raw);
  return n ? faceKindOfNode(*n) : FaceKind::Other;
}

}  // namespace tolvo::links
