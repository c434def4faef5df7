#include "engine/pool_rules.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "engine/connect_order.h"
#include "engine/connect_order_key.h"
#include "links/endpoint_keys.h"
#include "links/phantom.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

int sizeOr6(int n) {
  return n <= 0 ? kPoolSize : n;
}

}  // namespace

std::vector<std::string> filterRawsByProto(const std::vector<std::string>& raws, bool allowUdp,
                                           bool allowTcp) {
  std::vector<std::string> out;
  for (const auto& r : raws) {
    bool keep;
    if (links::isPhantomURI(r))
      keep = allowUdp || allowTcp;
    else if (links::isSidecarRaw(r))
      keep = allowUdp;
    else
      keep = allowTcp;
    if (keep) out.push_back(r);
  }
  return out;
}

std::vector<std::string> feedPhantomRaws(const std::vector<std::string>& feed, bool allowUdp, bool allowTcp) {
  if (!allowUdp && !allowTcp) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : feed) {
    std::string t = base::trim(r);
    if (links::isPhantomURI(t) && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> mergePhantomsIntoKept(const std::vector<std::string>& kept,
                                               const std::vector<std::string>& phantoms) {
  if (phantoms.empty()) return kept;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : phantoms) {
    std::string t = base::trim(p);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  for (const auto& k : kept) {
    std::string t = base::trim(k);
    if (t.empty() || links::isPhantomURI(t)) continue;
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

bool phantomMatchesKept(std::string_view phantom, const std::vector<std::string>& kept) {
  auto p = links::parsePhantom(phantom);
  if (!p) return false;
  std::unordered_set<std::string> texts, hostPorts;
  for (const auto& k : kept) {
    std::string t = base::trim(k);
    if (t.empty() || links::isPhantomURI(t)) continue;
    if (auto n = links::parseEndpoint(t))
      hostPorts.insert(base::toLower(n->Host) + "|" + std::to_string(n->Port));
    texts.insert(std::move(t));
  }
  for (const auto& [layer, uri] : p->bundle.URIs) {
    std::string t = base::trim(uri);
    if (t.empty()) continue;
    if (texts.contains(t)) return true;
    if (auto n = links::parseEndpoint(t))
      if (hostPorts.contains(base::toLower(n->Host) + "|" + std::to_string(n->Port))) return true;
  }
  return false;
}

std::vector<std::string> withSidecarRaws(const std::vector<std::string>& kept,
                                         const std::vector<std::string>& feed, int n,
                                         const std::optional<std::vector<std::string>>& earlier) {
  n = sizeOr6(n);
  std::vector<std::string> endpoints;
  std::unordered_map<std::string, std::string> linkOf;
  if (earlier) {
    for (const auto& r : *earlier) {
      if (!links::isSidecarRaw(r)) continue;
      std::string key = links::sidecarEndpointKey(r);
      if (linkOf.try_emplace(key, r).second) endpoints.push_back(std::move(key));
    }
    for (const auto& r : feed) {
      if (!links::isSidecarRaw(r)) continue;
      auto it = linkOf.find(links::sidecarEndpointKey(r));
      if (it != linkOf.end()) it->second = r;
    }
  } else {
    for (const auto& r : feed) {
      if (!links::isSidecarRaw(r)) continue;
      std::string key = links::sidecarEndpointKey(r);
      auto [it, fresh] = linkOf.try_emplace(key, r);
      if (fresh)
        endpoints.push_back(std::move(key));
      else
        it->second = r;
    }
  }
  std::vector<std::string> out;
  out.reserve(endpoints.size() + static_cast<size_t>(n));
  for (const auto& key : endpoints) out.push_back(linkOf[key]);
  std::unordered_set<std::string> seen;
  int taken = 0;
  for (const auto& r : kept) {
    if (taken >= n) break;
    if (links::isSidecarRaw(r) || !seen.insert(r).second) continue;
    out.push_back(r);
    ++taken;
  }
  return out;
}

std::vector<std::string> poolFromFeedRaws(const std::vector<std::string>& feed, bool allowUdp, bool allowTcp,
                                          int n) {
  n = sizeOr6(n);
  const auto phantoms = feedPhantomRaws(feed, allowUdp, allowTcp);
  std::vector<std::string> others;
  if (allowTcp) {
    for (const auto& r : feed) {
      if (static_cast<int>(others.size()) >= n) break;
      if (!links::isPhantomURI(r) && !links::isSidecarRaw(r)) others.push_back(r);
    }
  }
  const std::optional<std::vector<std::string>> earlier =
      allowUdp ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{});
  auto pool = mergePhantomsIntoKept(withSidecarRaws(others, feed, n, earlier), phantoms);
  if (pool.empty()) return filterRawsByProto(feed, allowUdp, allowTcp);
  return pool;
}

std::vector<std::string> rematchWorkingPool(const std::vector<std::string>& oldPool,
                                            const std::vector<std::string>& feed, const IsDeadFn& isDead) {
  constexpr size_t kMax = kPoolSize;
  if (feed.empty()) return {};
  auto dead = [&](const std::string& r) { return isDead && isDead(r); };

  auto closing = [&](const std::vector<std::string>& chosen) {
    std::optional<std::vector<std::string>> earlier;
    if (!oldPool.empty()) {
      earlier.emplace();
      for (const auto& r : oldPool)
        if (links::isSidecarRaw(r) && !dead(r)) earlier->push_back(r);
    }
    return mergePhantomsIntoKept(withSidecarRaws(chosen, feed, kPoolSize, earlier),
                                 feedPhantomRaws(feed, true, true));
  };

  std::vector<const std::string*> cands;
  std::vector<bool> candDead;
  for (const auto& r : feed) {
    if (links::isSidecarRaw(r)) continue;
    cands.push_back(&r);
    candDead.push_back(dead(r));
  }
  // The first live candidates in feed order, else the first ones regardless.
  auto firstLive = [&] {
    std::vector<std::string> chosen;
    for (size_t i = 0; i < cands.size() && chosen.size() < kMax; ++i)
      if (!candDead[i]) chosen.push_back(*cands[i]);
    if (chosen.empty())
      for (size_t i = 0; i < cands.size() && chosen.size() < kMax; ++i) chosen.push_back(*cands[i]);
    return chosen;
  };
  if (oldPool.empty()) return closing(firstLive());

  // Look-up tables of the live candidates; the first link wins each key. The key tables are built
  // only when an old link is not found by its text, which is the common case after a refresh.
  std::unordered_map<std::string_view, const std::string*> byText;
  for (size_t i = 0; i < cands.size(); ++i)
    if (!candDead[i]) byText.try_emplace(*cands[i], cands[i]);
  bool keysBuilt = false;
  std::unordered_map<std::string, const std::string*> byTunnel, bySoft, byUser;
  auto buildKeys = [&] {
    keysBuilt = true;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (candDead[i]) continue;
      const std::string& r = *cands[i];
      if (auto k = links::tunnelEndpointKey(r); !k.empty()) byTunnel.try_emplace(std::move(k), &r);
      if (auto k = links::softEndpointKey(r); !k.empty()) bySoft.try_emplace(std::move(k), &r);
      if (auto n = links::parseVless(r)) byUser.try_emplace(base::toLower(n->UUID), &r);
    }
  };
  auto lookUp = [&](const std::string& old) -> const std::string* {
    if (auto it = byText.find(old); it != byText.end()) return it->second;
    if (!keysBuilt) buildKeys();
    if (auto it = byTunnel.find(links::tunnelEndpointKey(old)); it != byTunnel.end()) return it->second;
    if (auto it = bySoft.find(links::softEndpointKey(old)); it != bySoft.end()) return it->second;
    if (auto n = links::parseVless(old))
      if (auto it = byUser.find(base::toLower(n->UUID)); it != byUser.end()) return it->second;
    return nullptr;
  };

  std::vector<std::string> chosen;
  std::unordered_set<std::string_view> taken;
  for (const auto& old : oldPool) {
    if (chosen.size() >= kMax) break;
    if (links::isSidecarRaw(old)) continue;
    const std::string* m = lookUp(old);
    if (!m || !taken.insert(*m).second) continue;
    chosen.push_back(*m);
  }
  if (chosen.empty()) return closing(firstLive());

  if (chosen.size() < kMax) {
    // Only the first few of the connect order are needed: select them without sorting the feed.
    std::vector<ConnectKey> keys;
    std::unordered_set<std::string_view> listed;
    for (size_t i = 0; i < cands.size(); ++i)
      if (!candDead[i] && !taken.contains(*cands[i]) && listed.insert(*cands[i]).second)
        keys.push_back(connectKeyOf(*cands[i]));
    std::vector<size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0);
    const size_t want = std::min(idx.size(), kMax - chosen.size());
    auto less = [&](size_t a, size_t b) {
      if (connectKeyLess(keys[a], keys[b])) return true;
      if (connectKeyLess(keys[b], keys[a])) return false;
      return a < b;
    };
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(want), idx.end(), less);
    for (size_t i = 0; i < want; ++i) chosen.push_back(keys[idx[i]].raw);
  }
  return closing(chosen);
}

std::string pickStableRaw(const std::vector<links::Node>& nodes) {
  if (nodes.empty()) return "";
  std::vector<std::string> raws;
  raws.reserve(nodes.size());
  for (const auto& n : nodes) raws.push_back(n.Raw);
  return connectOrderRaws(raws).front();
}

std::string preferStableAmong(const std::vector<std::string>& pool, std::string_view current) {
  if (pool.empty()) return "";
  if (!current.empty()) {
    if (std::find(pool.begin(), pool.end(), current) != pool.end()) return std::string(current);
    if (auto cur = links::parseVless(current)) {
      const std::string* sameHost = nullptr;
      for (const auto& r : pool) {
        auto n = links::parseVless(r);
        if (!n || n->Host != cur->Host) continue;
        if (n->Port == cur->Port) return r;
        if (!sameHost) sameHost = &r;
      }
      if (sameHost) return *sameHost;
    }
  }
  std::vector<links::Node> nodes;
  for (const auto& r : pool)
    if (auto n = links::parseVless(r)) nodes.push_back(std::move(n.value()));
  if (nodes.empty()) return pool.front();
  return pickStableRaw(nodes);
}

std::vector<std::string> sidecarProbeOrder(const std::vector<std::string>& raws) {
  std::vector<std::string> hy2, awg;
  for (const auto& r : raws) {
    if (links::isHy2URI(r))
      hy2.push_back(r);
    else if (links::isAwgURI(r))
      awg.push_back(r);
  }
  if (hy2.empty() || awg.empty()) return raws;
  std::vector<std::string> out{hy2.front()};
  out.insert(out.end(), awg.begin(), awg.end());
  out.insert(out.end(), hy2.begin() + 1, hy2.end());
  return out;
}

}  // namespace tolvo::engine
