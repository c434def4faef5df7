// The plain connect order of links, and the face orders the failover walks.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "links/face_kind.h"

namespace tolvo::engine {

// tolvo_o to tolvo_h: the faces a failed server is retried on before leaving it.
inline constexpr std::array<links::FaceKind, 7> kFailoverFaceOrder = {
    links::FaceKind::TolvoO, links::FaceKind::TolvoO2,   links::FaceKind::TolvoQ, links::FaceKind::TolvoP,
    links::FaceKind::TolvoF, links::FaceKind::CdnDirect, links::FaceKind::TolvoH};
// The failover order followed by the CDN edge and the REALITY faces: the best face of another server.
inline constexpr std::array<links::FaceKind, 10> kPerHostFaceOrder = {
    links::FaceKind::TolvoO,  links::FaceKind::TolvoO2,     links::FaceKind::TolvoQ, links::FaceKind::TolvoP,
    links::FaceKind::TolvoF,  links::FaceKind::CdnDirect,   links::FaceKind::TolvoH, links::FaceKind::CfEdge,
    links::FaceKind::Reality, links::FaceKind::XhttpReality};

// Links that are not both VLESS compare as texts; else by face kind, REALITY on 443 first, port,
// then name.
bool connectLess(std::string_view a, std::string_view b);
// A stable sort by connectLess; each link is parsed once.
std::vector<std::string> connectOrderRaws(const std::vector<std::string>& raws);

// The kind's place in order; a kind not in it goes after the whole list, by its own number.
template <size_t N>
int indexFace(const std::array<links::FaceKind, N>& order, links::FaceKind kind) {
  for (size_t i = 0; i < N; ++i)
    if (order[i] == kind) return static_cast<int>(i);
  return static_cast<int>(N) + static_cast<int>(kind);
}

// The list without the entries equal to the trimmed link.
std::vector<std::string> filterRawNot(const std::vector<std::string>& raws, std::string_view raw);

}  // namespace tolvo::engine
