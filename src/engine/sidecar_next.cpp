/*
 * Chooses the next sidecar link in one in-order pass over the pool, comparing trimmed text and
 * endpoint keys, so a link reaching the current link's endpoint is never chosen.
 */
#include "engine/sidecar_next.h"

#include "base/text.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"

namespace tolvo::engine {

PickedLink pickNextSidecarRaw(const std::vector<std::string>& raws, std::string_view current,
                              const SmokeFn& smoke) {
  const std::string cur = base::trim(current);
  // An empty current has no key, and the key test below is skipped for it.
  const std::string curKey = cur.empty() ? "" : links::sidecarEndpointKey(cur);
  for (const auto& r : raws) {
    const std::string t = base::trim(r);
    if (t.empty() || t == cur || !links::isSidecarRaw(t)) continue;
    if (!cur.empty() && links::sidecarEndpointKey(t) == curKey) continue;
    auto n = links::parseEndpoint(t);
    if (!n) continue;
    if (!smoke) return {t, -1};
    // One probe core at a time: each may take the smoke test's full time-outs.
    const int64_t ms = smoke(*n);
    if (ms >= 0) return {t, ms};
  }
  return {};
}

}  // namespace tolvo::engine
