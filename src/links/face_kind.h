// The face of a VLESS link: which way of reaching a server it is. The number is also the sort rank
// of the connect order.
#pragma once

#include <string>
#include <string_view>

#include "links/node.h"
#include "links/share_link.h"

namespace tolvo::links {

enum class FaceKind : int {
  TolvoO = 0,
  TolvoO2 = 1,
  TolvoQ = 2,
  TolvoP = 3,
  TolvoF = 4,
  CdnDirect = 5,
  TolvoH = 6,
  CfEdge = 7,
  Reality = 8,
  XhttpReality = 9,
  Other = 10,
};

// "tolvo_o" ... "xhttp_reality"; any number outside 0 to 9 is "other".
std::string faceKindName(int kind);
inline std::string faceKindName(FaceKind kind) {
  return faceKindName(static_cast<int>(kind));
}

// A dotted IPv4 address or an IPv4-mapped IPv6 address.
bool isIpv4Host(std::string_view host);

FaceKind faceKindOfNode(const Node& n);
// The same kind as faceKindOfNode of the link's Node.
FaceKind faceKindOfView(const VlessView& v);
// Links that are not VLESS (Hysteria2, AmneziaWG, phantom) and links that fail are Other.
FaceKind faceKindOfRaw(std::string_view raw);

}  // namespace tolvo::links
