// A link parsed once into what the connect order compares, so sorting long lists stays cheap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::engine {

struct ConnectKey {
  std::string_view raw;  // as given: the caller's text, which outlives the key
  bool vless = false;    // raw is a VLESS link
  links::FaceKind kind = links::FaceKind::Other;
  int64_t port = 0;
  std::string name;  // trimmed node name
};

ConnectKey connectKeyOf(std::string_view raw);
// The same from the link's view when the caller has parsed it (null: raw is no VLESS link).
ConnectKey connectKeyOf(std::string_view raw, const links::VlessView* view);
bool connectKeyLess(const ConnectKey& a, const ConnectKey& b);

}  // namespace tolvo::engine
