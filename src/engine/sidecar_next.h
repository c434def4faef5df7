// The next sidecar after a failing one: another endpoint, smoke-tested when a test is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/pick_types.h"

namespace tolvo::engine {

// Walks the list in order, skipping the current link, its endpoint, non-sidecars and links that do
// not parse. Without a smoke test the first such link wins with -1; with one, the first that passes.
PickedLink pickNextSidecarRaw(const std::vector<std::string>& raws, std::string_view current,
                              const SmokeFn& smoke);

}  // namespace tolvo::engine
