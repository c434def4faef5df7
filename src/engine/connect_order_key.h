// A link parsed once into what the connect order compares, so sorting long lists stays cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/face_kind.h"
#include "links/node.h"

namespace tolvo::engine {

struct ConnectKey {
  std::string raw;                  // as given
  std::optional<links::Node> node;  // set only for a VLESS link
  links::FaceKind kind = links::FaceKind::Other;
  std::string name;  // trimmed node name
};

ConnectKey connectKeyOf(std::string_view raw);
bool connectKeyLess(const ConnectKey& a, const ConnectKey& b);

}  // namespace tolvo::engine
