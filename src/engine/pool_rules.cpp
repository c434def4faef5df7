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
    std::string_view t = base::trimView(r);
    if (!links::isPhantomURI(t)) continue;
    std::string text(t);
    if (seen.insert(text).second) out.push_back(std::move(text));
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

  // An old link is found again by the first live candidate with its text, else with its tunnel
  // endpoint, soft endpoint or user id. Only the old links' keys are looked for, in one pass over
  // the candidates, and each candidate is parsed once for that pass and the top-up.
  struct Wanted {
    const std::string* byText = nullptr;
    std::string tunnel, soft;
    std::optional<std::string> user;
    const std::string *byTunnel = nullptr, *bySoft = nullptr, *byUser = nullptr;
  };
  std::vector<Wanted> wanted(oldPool.size());
  std::unordered_map<std::string_view, std::vector<size_t>> oldByText;
  std::unordered_set<size_t> oldSizes;  // a text of another length is not hashed at all
  for (size_t j = 0; j < oldPool.size(); ++j)
    if (!links::isSidecarRaw(oldPool[j])) {
      oldByText[oldPool[j]].push_back(j);
      oldSizes.insert(oldPool[j].size());
    }
  for (size_t i = 0; i < cands.size(); ++i) {
    if (candDead[i] || !oldSizes.contains(cands[i]->size())) continue;
    if (auto it = oldByText.find(*cands[i]); it != oldByText.end())
      for (size_t j : it->second)
        if (!wanted[j].byText) wanted[j].byText = cands[i];
  }

  std::unordered_map<std::string, std::vector<size_t>> byTunnelKey, bySoftKey, byUserKey;
  // Every VLESS key starts with the lower-cased user id and a "|" (or is that id), so a candidate
  // whose id starts no key looked for cannot match and its keys are never built.
  std::unordered_set<std::string> idPrefixes;
  for (size_t j = 0; j < oldPool.size(); ++j) {
    const std::string& old = oldPool[j];
    if (links::isSidecarRaw(old) || wanted[j].byText) continue;
    Wanted& w = wanted[j];
    w.tunnel = links::tunnelEndpointKey(old);
    w.soft = links::softEndpointKey(old);
    if (links::VlessView ov; links::parseVlessView(old, ov)) w.user = base::toLower(ov.uuid);
    for (const std::string* key : {&w.tunnel, &w.soft})
      for (size_t bar = key->find('|'); bar != std::string::npos; bar = key->find('|', bar + 1))
        idPrefixes.insert(key->substr(0, bar));
    if (!w.tunnel.empty()) byTunnelKey[w.tunnel].push_back(j);
    if (!w.soft.empty()) bySoftKey[w.soft].push_back(j);
    if (w.user) byUserKey[*w.user].push_back(j);
  }
  auto mark = [&](const std::unordered_map<std::string, std::vector<size_t>>& table, const std::string& key,
                  const std::string* Wanted::*slot, const std::string* cand) {
    if (key.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) return;
    for (size_t j : it->second)
      if (!(wanted[j].*slot)) wanted[j].*slot = cand;
  };

  // The connect keys of the live candidates, made in the same pass when there is one.
  std::vector<std::optional<ConnectKey>> orderKeys(cands.size());
  links::VlessView v;
  auto orderKeyAt = [&](size_t i) -> const ConnectKey& {
    if (!orderKeys[i])
      orderKeys[i] = connectKeyOf(*cands[i], links::parseVlessView(*cands[i], v) ? &v : nullptr);
    return *orderKeys[i];
  };
  if (!byTunnelKey.empty() || !bySoftKey.empty() || !byUserKey.empty()) {
    for (size_t i = 0; i < cands.size(); ++i) {
      if (candDead[i]) continue;
      const std::string& r = *cands[i];
      std::string tunnel, soft;
      std::optional<std::string> user;
      // A candidate is no sidecar, so when it parses as VLESS its keys come from that parse.
      if (links::parseVlessView(r, v)) {
        orderKeys[i] = connectKeyOf(r, &v);
        user = base::toLower(v.uuid);
        if (idPrefixes.contains(*user)) {
          tunnel = links::tunnelEndpointKey(v);
          soft = links::softEndpointKey(v);
        }
      } else {
        orderKeys[i] = connectKeyOf(r, nullptr);
        tunnel = links::tunnelEndpointKey(r);
        soft = links::softEndpointKey(r);
      }
      mark(byTunnelKey, tunnel, &Wanted::byTunnel, &r);
      mark(bySoftKey, soft, &Wanted::bySoft, &r);
      if (user) mark(byUserKey, *user, &Wanted::byUser, &r);
    }
  }
  auto lookUp = [&](size_t j) -> const std::string* {
    const Wanted& w = wanted[j];
    if (w.byText) return w.byText;
    if (w.byTunnel) return w.byTunnel;
    if (w.bySoft) return w.bySoft;
    return w.byUser;
  };

  std::vector<std::string> chosen;
  // At most six texts: a list is quicker to search than a table is to build.
  std::vector<std::string_view> taken;
  auto isTaken = [&](std::string_view r) { return std::find(taken.begin(), taken.end(), r) != taken.end(); };
  for (size_t j = 0; j < oldPool.size(); ++j) {
    if (chosen.size() >= kMax) break;
    if (links::isSidecarRaw(oldPool[j])) continue;
    const std::string* m = lookUp(j);
    if (!m || isTaken(*m)) continue;
    taken.push_back(*m);
    chosen.push_back(*m);
  }
  if (chosen.empty()) return closing(firstLive());

  if (chosen.size() < kMax) {
    // Only the first few of the connect order are needed: select them without sorting the feed.
    std::vector<const ConnectKey*> keys;
    keys.reserve(cands.size());
    std::unordered_set<std::string_view> listed;
    listed.reserve(cands.size());
    for (size_t i = 0; i < cands.size(); ++i)
      if (!candDead[i] && !isTaken(*cands[i]) && listed.insert(*cands[i]).second)
        keys.push_back(&orderKeyAt(i));
    std::vector<size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0);
    const size_t want = std::min(idx.size(), kMax - chosen.size());
    auto less = [&](size_t a, size_t b) {
      if (connectKeyLess(*keys[a], *keys[b])) return true;
      if (connectKeyLess(*keys[b], *keys[a])) return false;
      return a < b;
    };
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(want), idx.end(), less);
    for (size_t i = 0; i < want; ++i) chosen.emplace_back(keys[idx[i]]->raw);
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
