/*
 * Keeps, for each trimmed phantom link, the layer in use and the set of layers already tried, both
 * guarded by phantomLayerMu. escalatePhantomLayer ties them together. It marks the current layer
 * as tried and asks pickPhantomDial for an untried one. It then either records that layer or
 * clears the tried set.
 */
#include "engine/phantom_memory.h"

#include <mutex>

#include "base/text.h"
#include "links/phantom.h"
#include "links/share_link.h"

namespace tolvo::engine {

std::string getPhantomLayer(app::App& a, std::string_view raw) {
  const std::string t = base::trim(raw);
  std::lock_guard lock(a.phantomLayerMu);
  auto it = a.phantomLayer.find(t);
  return it == a.phantomLayer.end() ? "" : it->second;
}

void setPhantomLayerLocked(app::App& a, std::string_view raw, std::string_view layer) {
  std::string t = base::trim(raw), l = base::trim(layer);
  // A blank link or layer is ignored. Because both are trimmed, padded copies of a link share one
  // entry.
  if (t.empty() || l.empty()) return;
  std::lock_guard lock(a.phantomLayerMu);
  a.phantomLayer[std::move(t)] = std::move(l);
}

std::set<std::string> getPhantomTried(app::App& a, std::string_view raw) {
  const std::string t = base::trim(raw);
  std::lock_guard lock(a.phantomLayerMu);
  auto it = a.phantomTried.find(t);
  return it == a.phantomTried.end() ? std::set<std::string>{} : it->second;
}

void markPhantomTried(app::App& a, std::string_view raw, std::string_view layer) {
  std::string t = base::trim(raw), l = base::trim(layer);
  if (t.empty() || l.empty()) return;
  std::lock_guard lock(a.phantomLayerMu);
  a.phantomTried[std::move(t)].insert(std::move(l));
}

void clearPhantomTriedLocked(app::App& a, std::string_view raw) {
  const std::string t = base::trim(raw);
  std::lock_guard lock(a.phantomLayerMu);
  a.phantomTried.erase(t);
}

bool escalatePhantomLayer(app::App& a, std::string_view raw) {
  const std::string t = base::trim(raw);
  if (!links::isPhantomURI(t)) return false;
  const std::string current = getPhantomLayer(a, t);
  if (!current.empty()) markPhantomTried(a, t, current);
  bool udp, tcp;
  {
    std::lock_guard lock(a.mu);
    udp = a.state.allowUdp();
    tcp = a.state.allowTcp();
  }
  // The pick may send a UDP probe, so it runs with no lock held.
  const std::set<std::string> tried = getPhantomTried(a, t);
  // When there is no pick, or the pick equals the current layer, no new layer is set. The tried
  // set is cleared so that a later escalation starts over with every layer.
  auto dial = links::pickPhantomDial(t, "", &tried, udp, tcp);
  if (dial && dial->layer != current) {
    setPhantomLayerLocked(a, t, dial->layer);
    return true;
  }
  clearPhantomTriedLocked(a, t);
  return false;
}

}  // namespace tolvo::engine
