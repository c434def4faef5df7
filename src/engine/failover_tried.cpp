/*
 * Records, per normalised host and face kind, whether failover has tried it, in a map on the App
 * guarded by failoverTriedMu; only true entries are ever stored, since unmarking erases.
 */
#include "engine/failover_tried.h"

#include <mutex>

#include "base/text.h"

namespace tolvo::engine {

// Example: host " Example.COM " and kind " ws " give "example.com|ws"; the kind keeps its case.
std::string failoverTriedKey(const std::string& host, const std::string& kind) {
  return base::toLower(base::trim(host)) + "|" + base::trim(kind);
}

bool failoverKindTried(app::App& a, const std::string& host, const std::string& kind) {
  const std::string key = failoverTriedKey(host, kind);
  std::lock_guard lock(a.failoverTriedMu);
  auto it = a.failoverTriedKind.find(key);
  return it != a.failoverTriedKind.end() && it->second;
}

void markFailoverKindTried(app::App& a, const std::string& host, const std::string& kind, bool tried) {
  if (base::trim(host).empty() || base::trim(kind).empty()) return;
  const std::string key = failoverTriedKey(host, kind);
  std::lock_guard lock(a.failoverTriedMu);
  if (tried) {
    a.failoverTriedKind[key] = true;
  } else {
    a.failoverTriedKind.erase(key);
  }
}

void clearFailoverKindTried(app::App& a) {
  std::lock_guard lock(a.failoverTriedMu);
  a.failoverTriedKind.clear();
}

}  // namespace tolvo::engine
