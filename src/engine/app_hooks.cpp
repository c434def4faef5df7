/*
 * Wraps App in closures for the pickers: a smoke test timed through tunnelSmokeMs, and a lookup in
 * App's failover kinds-tried set.
 */
#include "engine/app_hooks.h"

#include "engine/failover_tried.h"
#include "engine/probe.h"

namespace tolvo::engine {

SmokeFn smokeWith(app::App& a) {
  // An unset application folder leaves the smoke hook empty.
  if (a.dir.empty()) return {};
  // Captures App by reference, so App must outlive the returned hook.
  return [&a](const links::Node& n) { return tunnelSmokeMs(a, n); };
}

KindTried kindsTriedOf(app::App& a) {
  return [&a](const std::string& host, const std::string& kind) { return failoverKindTried(a, host, kind); };
}

}  // namespace tolvo::engine
