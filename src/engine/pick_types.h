// What the pickers share: the smoke test they are handed, and their answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "links/node.h"

namespace tolvo::engine {

// Milliseconds of a smoke test through a temporary core, or -1. An empty function means no
// application folder, so nothing is smoke-tested.
using SmokeFn = std::function<int64_t(const links::Node&)>;

struct PickedLink {
  std::string raw;  // empty when nothing qualified
  int64_t ms = -1;
};

}  // namespace tolvo::engine
