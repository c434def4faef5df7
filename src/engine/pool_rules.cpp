/*
 * Builds and carries over the working pool from lists of link texts: it filters by protocol,
 * extracts and merges phantoms, keeps one sidecar per endpoint and caps the other links.
 * poolFromFeedRaws takes the first other links, passes them through withSidecarRaws and then
 * mergePhantomsIntoKept, so the order becomes phantoms, sidecars, others. rematchWorkingPool
 * drives PoolRematch: the constructor gathers the feed's non-sidecar candidates and their dead
 * flags, findOldLinks fills one match record per old link, matchesOfOldLinks reads those records
 * in old order, topUpInConnectOrder fills the rest, and closing adds sidecars and phantoms. The
 * last helpers pick the active link and order sidecars for probing.
 */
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

// A non-positive size means the default: 0 or -3 gives kPoolSize, while 4 stays 4.
int sizeOr6(int n) {
  return n <= 0 ? kPoolSize : n;
}

}  // namespace

// The phantom test comes first, so a phantom follows its own rule even if the sidecar test would
// also accept it. With both flags false, every link is dropped.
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
  // With neither protocol allowed, no phantom qualifies. Either flag alone admits every phantom.
  if (!allowUdp && !allowTcp) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : feed) {
    // The trimmed text is both what is tested and the dedup key, so two feed entries that differ
    // only in surrounding spaces yield one phantom.
    std::string_view t = base::trimView(r);
    if (!links::isPhantomURI(t)) continue;
    std::string text(t);
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> mergePhantomsIntoKept(const std::vector<std::string>& kept,
                                               const std::vector<std::string>& phantoms) {
  // Without phantoms the kept list comes back untouched: neither trimmed nor de-duplicated, unlike
  // the path below.
  if (phantoms.empty()) return kept;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : phantoms) {
    std::string t = base::trim(p);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  for (const auto& k : kept) {
    std::string t = base::trim(k);
    // Kept phantoms are dropped rather than matched, so a phantom missing from the new list leaves
    // the pool. A kept link whose text equals a new phantom is skipped through seen.
    if (t.empty() || links::isPhantomURI(t)) continue;
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Builds two indexes of the kept non-phantom links: their trimmed text, and "host|port" with the
// host lower-cased for those that parse as endpoints. For example, a layer to Example.com:443
// matches a kept link to example.com:443 even when the other parameters differ.
bool phantomMatchesKept(std::string_view phantom, const std::vector<std::string>& kept) {
  auto p = links::parsePhantom(phantom);
  // A phantom that does not parse matches nothing.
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
  // With earlier sidecars given, they alone decide which endpoints appear and in what order. For
  // each key, the first earlier link is kept until the feed refreshes it.
  if (earlier) {
    for (const auto& r : *earlier) {
      if (!links::isSidecarRaw(r)) continue;
      std::string key = links::sidecarEndpointKey(r);
      if (linkOf.try_emplace(key, r).second) endpoints.push_back(std::move(key));
    }
    // The feed only refreshes endpoints that are already known, and the last feed link for a key
    // wins. Endpoints that appear only in the feed are ignored.
    for (const auto& r : feed) {
      if (!links::isSidecarRaw(r)) continue;
      auto it = linkOf.find(links::sidecarEndpointKey(r));
      if (it != linkOf.end()) it->second = r;
    }
  } else {
    // Endpoints keep the order in which they were first seen in the feed, but each carries the
    // last feed link for its key.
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
  // Non-sidecar kept links follow, each exact text once, until n are taken. For example, with n=6
  // and eight distinct kept links, only the first six stay.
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
  // Other links are taken only with TCP, untrimmed and in feed order. The cap of n applies before
  // withSidecarRaws drops exact duplicates, so repeated texts in the feed can leave fewer than n.
  if (allowTcp) {
    for (const auto& r : feed) {
      if (static_cast<int>(others.size()) >= n) break;
      if (!links::isPhantomURI(r) && !links::isSidecarRaw(r)) others.push_back(r);
    }
  }
  // Without UDP an empty earlier list is passed, which carries no sidecar at all. With UDP,
  // nullopt lets every sidecar endpoint of the feed in.
  const std::optional<std::vector<std::string>> earlier =
      allowUdp ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{});
  auto pool = mergePhantomsIntoKept(withSidecarRaws(others, feed, n, earlier), phantoms);
  if (pool.empty()) return filterRawsByProto(feed, allowUdp, allowTcp);
  return pool;
}

namespace {

// Kept as size_t so it compares directly with container sizes.
constexpr size_t kMaxPool = kPoolSize;

// The steps of carrying a pool over to a new feed, over the state they share.
class PoolRematch {
 public:
  // wanted_ has one slot per old link, indexed like oldPool_. The references and the candidate
  // pointers point into the caller's vectors, so those vectors must outlive the object.
  PoolRematch(const std::vector<std::string>& oldPool, const std::vector<std::string>& feed,
              const IsDeadFn& isDead)
      : oldPool_(oldPool), feed_(feed), isDead_(isDead), wanted_(oldPool.size()) {
    // The feed's non-sidecar links are the candidates.
    for (const auto& r : feed) {
      if (links::isSidecarRaw(r)) continue;
      cands_.push_back(&r);
      candDead_.push_back(dead(r));
    }
    // Connect keys are made lazily, either in findByKeys or in orderKeyAt. Sizing the vector once
    // here keeps pointers into it valid.
    orderKeys_.resize(cands_.size());
  }

  // Every way out ends here: the old pool's live sidecars (none given for an empty old pool) and
  // the feed's phantoms join the chosen links.
  std::vector<std::string> closing(const std::vector<std::string>& chosen) const {
    std::optional<std::vector<std::string>> earlier;
    if (!oldPool_.empty()) {
      earlier.emplace();
      // Dead old sidecars are left out, so their endpoints leave the pool even when the feed still
      // has them.
      for (const auto& r : oldPool_)
        if (links::isSidecarRaw(r) && !dead(r)) earlier->push_back(r);
    }
    // Phantoms are taken as if both protocols were allowed, whatever the options say.
    return mergePhantomsIntoKept(withSidecarRaws(chosen, feed_, kPoolSize, earlier),
                                 feedPhantomRaws(feed_, true, true));
  }

  // The first live candidates in feed order, else the first ones regardless.
  std::vector<std::string> firstLive() const {
    std::vector<std::string> chosen;
    // Up to kMaxPool live candidates. Duplicate texts are not removed here; withSidecarRaws drops
    // them later, which can shorten the result.
    for (size_t i = 0; i < cands_.size() && chosen.size() < kMaxPool; ++i)
      if (!candDead_[i]) chosen.push_back(*cands_[i]);
    // Only when no candidate is live does this second pass take the first ones regardless.
    if (chosen.empty())
      for (size_t i = 0; i < cands_.size() && chosen.size() < kMaxPool; ++i) chosen.push_back(*cands_[i]);
    return chosen;
  }

  // An old link is found again by the first live candidate with its text, else with its tunnel
  // endpoint, soft endpoint or user id. Only the old links' keys are looked for, in one pass over
  // the candidates, and each candidate is parsed once for that pass and the top-up.
  void findOldLinks() {
    findByText();
    // Key tables are built only when some old non-sidecar link found no text match. Otherwise no
    // candidate is parsed in this step.
    if (wantKeysOfUnmatched()) findByKeys();
  }

  // The matches of the old links, in the old pool's order, each once.
  std::vector<std::string> matchesOfOldLinks() {
    std::vector<std::string> chosen;
    for (size_t j = 0; j < oldPool_.size(); ++j) {
      if (chosen.size() >= kMaxPool) break;
      if (links::isSidecarRaw(oldPool_[j])) continue;
      // Matches are tried in the order text, tunnel, soft, user. A candidate already chosen for an
      // earlier old link is skipped, so two old links that found the same candidate add it once.
      const std::string* m = matchOf(j);
      if (!m || isTaken(*m)) continue;
      // The view points into the feed through the candidate pointer, so it stays valid for the
      // whole rematch.
      taken_.push_back(*m);
      chosen.push_back(*m);
    }
    return chosen;
  }

  // Fills chosen up from the live candidates in connect order. Only the first few of that order
  // are needed: they are selected without sorting the feed.
  void topUpInConnectOrder(std::vector<std::string>& chosen) {
    if (chosen.size() >= kMaxPool) return;
    std::vector<const ConnectKey*> keys;
    keys.reserve(cands_.size());
    std::unordered_set<std::string_view> listed;
    listed.reserve(cands_.size());
    // listed keeps one entry per text, so a link repeated in the feed is offered once.
    for (size_t i = 0; i < cands_.size(); ++i)
      if (!candDead_[i] && !isTaken(*cands_[i]) && listed.insert(*cands_[i]).second)
        keys.push_back(&orderKeyAt(i));
    std::vector<size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0);
    const size_t want = std::min(idx.size(), kMaxPool - chosen.size());
    // Ties in connect order fall back to candidate position, which gives the same deterministic
    // result a stable sort would.
    auto less = [&](size_t a, size_t b) {
      if (connectKeyLess(*keys[a], *keys[b])) return true;
      if (connectKeyLess(*keys[b], *keys[a])) return false;
      return a < b;
    };
    // Only the first want indices get ordered. For example, with 3 already chosen and 40 live
    // candidates, just 3 are selected, and the rest stay unsorted.
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(want), idx.end(), less);
    for (size_t i = 0; i < want; ++i) chosen.emplace_back(keys[idx[i]]->raw);
  }

 private:
  // Per old link: its own keys, and the first live candidate that matched each way. A null slot
  // means no match that way.
  struct Wanted {
    const std::string* byText = nullptr;
    std::string tunnel, soft;
    std::optional<std::string> user;
    const std::string *byTunnel = nullptr, *bySoft = nullptr, *byUser = nullptr;
  };
  using KeyTable = std::unordered_map<std::string, std::vector<size_t>>;

  // An empty IsDeadFn treats every link as live.
  bool dead(const std::string& r) const { return isDead_ && isDead_(r); }
  bool isTaken(std::string_view r) const {
    return std::find(taken_.begin(), taken_.end(), r) != taken_.end();
  }

  void findByText() {
    std::unordered_map<std::string_view, std::vector<size_t>> oldByText;
    std::unordered_set<size_t> oldSizes;  // a text of another length is not hashed at all
    for (size_t j = 0; j < oldPool_.size(); ++j)
      if (!links::isSidecarRaw(oldPool_[j])) {
        oldByText[oldPool_[j]].push_back(j);
        oldSizes.insert(oldPool_[j].size());
      }
    // Dead candidates never match, and each old link keeps its first live match in feed order. Old
    // links with equal text share one candidate; isTaken settles that later.
    for (size_t i = 0; i < cands_.size(); ++i) {
      if (candDead_[i] || !oldSizes.contains(cands_[i]->size())) continue;
      if (auto it = oldByText.find(*cands_[i]); it != oldByText.end())
        for (size_t j : it->second)
          if (!wanted_[j].byText) wanted_[j].byText = cands_[i];
    }
  }

  // The endpoint and user keys of the old links that no text matched; false when there is none.
  bool wantKeysOfUnmatched() {
    for (size_t j = 0; j < oldPool_.size(); ++j) {
      const std::string& old = oldPool_[j];
      if (links::isSidecarRaw(old) || wanted_[j].byText) continue;
      Wanted& w = wanted_[j];
      w.tunnel = links::tunnelEndpointKey(old);
      w.soft = links::softEndpointKey(old);
      // user is set only for old links that parse as VLESS.
      if (links::VlessView ov; links::parseVlessView(old, ov)) w.user = base::toLower(ov.uuid);
      // Every VLESS key starts with the lower-cased user id and a "|" (or is that id), so a
      // candidate whose id starts no key looked for cannot match and its keys are never built.
      for (const std::string* key : {&w.tunnel, &w.soft})
        for (size_t bar = key->find('|'); bar != std::string::npos; bar = key->find('|', bar + 1))
          idPrefixes_.insert(key->substr(0, bar));
      // The prefix loop above adds each text that ends just before a bar. For example, a key
      // "a|b|c" adds "a" and "a|b", so the user id is always among them.
      if (!w.tunnel.empty()) byTunnelKey_[w.tunnel].push_back(j);
      if (!w.soft.empty()) bySoftKey_[w.soft].push_back(j);
      if (w.user) byUserKey_[*w.user].push_back(j);
    }
    return !byTunnelKey_.empty() || !bySoftKey_.empty() || !byUserKey_.empty();
  }

  // slot is a member pointer that chooses which match of Wanted to set. The first candidate in the
  // pass wins and later ones leave it alone; an empty key matches nothing.
  void mark(const KeyTable& table, const std::string& key, const std::string* Wanted::*slot,
            const std::string* cand) {
    if (key.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) return;
    for (size_t j : it->second)
      if (!(wanted_[j].*slot)) wanted_[j].*slot = cand;
  }

  // One pass over the live candidates, which also makes their connect keys for the top-up.
  void findByKeys() {
    for (size_t i = 0; i < cands_.size(); ++i) {
      // Dead candidates get no connect key here; the top-up skips them, so orderKeyAt never needs
      // one.
      if (candDead_[i]) continue;
      const std::string& r = *cands_[i];
      std::string tunnel, soft;
      std::optional<std::string> user;
      // A candidate is no sidecar, so when it parses as VLESS its keys come from that parse.
      if (links::parseVlessView(r, view_)) {
        // view_ is reused for every candidate, so the connect key is made while it still holds
        // this candidate's parse.
        orderKeys_[i] = connectKeyOf(r, &view_);
        user = base::toLower(view_.uuid);
        // When the id starts no wanted key, tunnel and soft stay empty and mark ignores them, but
        // the user id is still matched.
        if (idPrefixes_.contains(*user)) {
          tunnel = links::tunnelEndpointKey(view_);
          soft = links::softEndpointKey(view_);
        }
      } else {
        orderKeys_[i] = connectKeyOf(r, nullptr);
        tunnel = links::tunnelEndpointKey(r);
        soft = links::softEndpointKey(r);
      }
      mark(byTunnelKey_, tunnel, &Wanted::byTunnel, &r);
      mark(bySoftKey_, soft, &Wanted::bySoft, &r);
      if (user) mark(byUserKey_, *user, &Wanted::byUser, &r);
    }
  }

  const std::string* matchOf(size_t j) const {
    const Wanted& w = wanted_[j];
    if (w.byText) return w.byText;
    if (w.byTunnel) return w.byTunnel;
    if (w.bySoft) return w.bySoft;
    return w.byUser;
  }

  const ConnectKey& orderKeyAt(size_t i) {
    // Builds the key on first use for candidates findByKeys did not reach, for example when every
    // old link matched by text and findByKeys never ran.
    if (!orderKeys_[i])
      orderKeys_[i] = connectKeyOf(*cands_[i], links::parseVlessView(*cands_[i], view_) ? &view_ : nullptr);
    return *orderKeys_[i];
  }

  const std::vector<std::string>& oldPool_;
  const std::vector<std::string>& feed_;
  const IsDeadFn& isDead_;
  std::vector<const std::string*> cands_;
  std::vector<bool> candDead_;
  std::vector<Wanted> wanted_;
  KeyTable byTunnelKey_, bySoftKey_, byUserKey_;
  std::unordered_set<std::string> idPrefixes_;
  std::vector<std::optional<ConnectKey>> orderKeys_;
  // Scratch parse shared by findByKeys and orderKeyAt.
  links::VlessView view_;
  // At most six texts: a list is quicker to search than a table is to build.
  std::vector<std::string_view> taken_;
};

}  // namespace

std::vector<std::string> rematchWorkingPool(const std::vector<std::string>& oldPool,
                                            const std::vector<std::string>& feed, const IsDeadFn& isDead) {
  // An empty feed gives an empty pool, even when the old pool held sidecars.
  if (feed.empty()) return {};
  PoolRematch m(oldPool, feed, isDead);
  if (oldPool.empty()) return m.closing(m.firstLive());
  m.findOldLinks();
  std::vector<std::string> chosen = m.matchesOfOldLinks();
  // When no old link reappears, the pool is rebuilt from the first live candidates in feed order,
  // not in connect order.
  if (chosen.empty()) return m.closing(m.firstLive());
  m.topUpInConnectOrder(chosen);
  return m.closing(chosen);
}

std::string pickStableRaw(const std::vector<links::Node>& nodes) {
  if (nodes.empty()) return "";
  std::vector<std::string> raws;
  raws.reserve(nodes.size());
  for (const auto& n : nodes) raws.push_back(n.Raw);
  // Only the raw texts take part in the ordering.
  return connectOrderRaws(raws).front();
}

std::string preferStableAmong(const std::vector<std::string>& pool, std::string_view current) {
  if (pool.empty()) return "";
  if (!current.empty()) {
    if (std::find(pool.begin(), pool.end(), current) != pool.end()) return std::string(current);
    // A VLESS current link then looks for a pool link on the same host, compared as written. A
    // same-port link returns at once; otherwise the first same-host link in pool order is used.
    // For example, current h:443 with pool [h:8443, h:443] picks h:443.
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
  // When no pool link parses as VLESS, the first pool link is used.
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
  // For example, [h1, a1, h2, a2] becomes [h1, a1, a2, h2]. When both kinds are present, links of
  // neither kind are not part of the result.
  if (hy2.empty() || awg.empty()) return raws;
  std::vector<std::string> out{hy2.front()};
  out.insert(out.end(), awg.begin(), awg.end());
  out.insert(out.end(), hy2.begin() + 1, hy2.end());
  return out;
}

}  // namespace tolvo::engine
