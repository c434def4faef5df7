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
  const std::string_view v = base::trimView(host);
  // Both address forms are written in hex digits, dots and colons only: a name is refused without
  // asking the address parser.
  for (char c : v)
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != '.' && c != ':')
      return false;
  const std::string h(v);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  for (int i = 0; i < 10; ++i)
    if (buf[i] != 0) return false;
  return buf[10] == 0xff && buf[11] == 0xff;
}

namespace {

// What the face kind reads of a VLESS link, by Node or by VlessView alike.
struct FaceFields {
  std::string_view name, type, security, path, fp, host;
  int64_t port;
};

// Whether s holds the word (lower-case letters) in any letter case.
bool holdsWord(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    // For a letter, setting the 0x20 bit is exactly lower-casing it.
    while (k < word.size() && (s[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

FaceKind faceKindOf(const FaceFields& f) {
  // Every marker of a name holds "tolvo" or "cdn": most names hold neither and are not lowered.
  const bool tolvo = holdsWord(f.name, "tolvo"), cdn = holdsWord(f.name, "cdn");
  const std::string n = tolvo || cdn ? base::toLower(f.name) : std::string();
  // The type or the security, lower-cased, is the word; an empty one stands for its default.
  auto is = [](std::string_view v, std::string_view word, std::string_view absent) {
    return v.empty() ? word == absent : base::iequals(v, word);
  };
  const bool xhttp = is(f.type, "xhttp", "tcp"), tcp = is(f.type, "tcp", "tcp");
  const bool tls = is(f.security, "tls", "reality"), reality = is(f.security, "reality", "reality");
  // Letter case does not change what the address parser accepts.
  const bool ip4 = isIpv4Host(f.host);

  auto named = [&](std::initializer_list<std::string_view> parts) { return tolvo && hasAny(n, parts); };

  if (cdn && hasAny(n, {"cdn-direct", "cdn2-direct"})) return FaceKind::CdnDirect;
  if (xhttp && tls) {
    const std::string p = base::toLower(f.path);
    if (named({"tolvo-h", "tolvo_h"}) || hasAny(p, {"/tolvo-h"})) return FaceKind::TolvoH;
    if (named({"tolvo-p", "tolvo_p"}) || hasAny(p, {"/tolvo-p"})) return FaceKind::TolvoP;
    if (named({"tolvo-q", "tolvo_q"}) || hasAny(p, {"/tolvo-q"})) return FaceKind::TolvoQ;
    if (named({"tolvo-o2", "tolvo_o2"}) || (f.port == 2096 && ip4)) return FaceKind::TolvoO2;
    if (named({"tolvo-f", "tolvo_f"})) return FaceKind::TolvoF;
    if (ip4 && hasAny(base::toLower(f.fp), {"firefox"})) return FaceKind::TolvoF;
    if (named({"tolvo-o", "tolvo_o"}) || ip4) return FaceKind::TolvoO;
    return FaceKind::CfEdge;
  }
  // The longer "tolvo-o2" comes before "tolvo-o", which it contains.
  if (named({"tolvo-o2", "tolvo_o2"})) return FaceKind::TolvoO2;
  if (named({"tolvo-q", "tolvo_q"})) return FaceKind::TolvoQ;
  if (named({"tolvo-p", "tolvo_p"})) return FaceKind::TolvoP;
  if (named({"tolvo-h", "tolvo_h"})) return FaceKind::TolvoH;
  if (named({"tolvo-f", "tolvo_f"})) return FaceKind::TolvoF;
  if (named({"tolvo-o", "tolvo_o"})) return FaceKind::TolvoO;
  if (cdn) return ip4 ? FaceKind::CdnDirect : FaceKind::CfEdge;
  if (xhttp && reality) return FaceKind::XhttpReality;
  if (tcp && reality) return FaceKind::Reality;
  return FaceKind::Other;
}

}  // namespace

FaceKind faceKindOfNode(const Node& node) {
  return faceKindOf({node.Name, node.param("type"), node.param("security"), node.param("path"),
                     node.param("fp"), node.Host, node.Port});
}

FaceKind faceKindOfView(const VlessView& v) {
  return faceKindOf({v.name, v.type, v.security, v.path, v.fp, v.host, v.port});
}

FaceKind faceKindOfRaw(std::string_view raw) {
  VlessView v;
  return parseVlessView(raw, v) ? faceKindOfView(v) : FaceKind::Other;
}

}  // namespace tolvo::links
