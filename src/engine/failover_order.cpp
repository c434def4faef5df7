#include "engine/failover_order.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "engine/connect_order.h"
#include "engine/connect_order_key.h"
#include "links/endpoint_keys.h"

namespace tolvo::engine {
namespace {

using links::FaceKind;

struct Cand {
  ConnectKey key;
  std::string host;  // lower-cased, trimmed; VLESS links only
};

std::vector<std::string> inConnectOrder(std::vector<const Cand*> cs) {
  std::stable_sort(cs.begin(), cs.end(),
                   [](const Cand* a, const Cand* b) { return connectKeyLess(a->key, b->key); });
  std::vector<std::string> out;
  out.reserve(cs.size());
  for (const Cand* c : cs) out.push_back(c->key.raw);
  return out;
}

std::string lowerTrim(std::string_view s) {
  return base::toLower(base::trim(s));
}

bool isTried(const KindTried& tried, const std::string& host, FaceKind kind) {
  return tried && tried(host, links::faceKindName(kind));
}

}  // namespace

std::vector<std::string> failoverPoolRaws(const std::vector<std::string>& pool, std::string_view current,
                                          const KindTried& tried) {
  if (pool.empty()) return {};
  if (pool.size() == 1) return pool;

  const std::string cur = base::trim(current);
  const ConnectKey ck = connectKeyOf(cur);
  const std::vector<std::string> restRaws = filterRawNot(pool, cur);
  if (!ck.node) return connectOrderRaws(restRaws);
  if (restRaws.empty()) return {};

  const std::string H = lowerTrim(ck.node->Host);
  const FaceKind K = ck.kind;
  std::vector<Cand> rest;
  rest.reserve(restRaws.size());
  for (const auto& r : restRaws) {
    Cand c{.key = connectKeyOf(r)};
    if (c.key.node) c.host = lowerTrim(c.key.node->Host);
    rest.push_back(std::move(c));
  }
  const std::string curDial = links::dialKey(*ck.node);
  auto sameServerOfKind = [&](FaceKind kind) {
    std::vector<const Cand*> out;
    for (const auto& c : rest)
      if (c.key.node && c.host == H && c.key.kind == kind && links::dialKey(*c.key.node) != curDial)
        out.push_back(&c);
    return out;
  };

  // The same server's next faces.
  const auto* pos = std::find(kFailoverFaceOrder.begin(), kFailoverFaceOrder.end(), K);
  for (auto it = pos == kFailoverFaceOrder.end() ? kFailoverFaceOrder.begin() : pos + 1;
       it != kFailoverFaceOrder.end(); ++it) {
    auto same = sameServerOfKind(*it);
    if (!same.empty() && !isTried(tried, H, *it)) return inConnectOrder(std::move(same));
  }

  // The CDN edge, preferably the one fronting the same name.
  if (K != FaceKind::CfEdge) {
    std::vector<const Cand*> edge, matching;
    std::string key = lowerTrim(ck.node->param("sni"));
    if (ck.node->param("sni").empty()) key = lowerTrim(ck.node->param("host"));
    for (const auto& c : rest) {
      if (!c.key.node || c.key.kind != FaceKind::CfEdge) continue;
      edge.push_back(&c);
      if (!key.empty() &&
          (c.key.node->param("sni") == key || c.key.node->param("host") == key || c.host == key))
        matching.push_back(&c);
    }
    if (!matching.empty()) edge = std::move(matching);
    if (K == FaceKind::Reality || K == FaceKind::XhttpReality || K == FaceKind::Other) {
      auto own = sameServerOfKind(FaceKind::CfEdge);
      if (!own.empty()) edge = std::move(own);
    }
    if (!edge.empty() && !isTried(tried, H, FaceKind::CfEdge)) return inConnectOrder(std::move(edge));
  }

  // The best face of every other server.
  std::map<std::string, std::vector<const Cand*>> groups;
  std::vector<std::string> hostOrder;
  for (const auto& c : rest) {
    if (!c.key.node || c.host == H) continue;
    auto [it, fresh] = groups.try_emplace(c.host);
    if (fresh) hostOrder.push_back(c.host);
    it->second.push_back(&c);
  }
  if (!groups.empty()) {
    std::vector<const Cand*> best;
    for (const auto& host : hostOrder) {
      auto& g = groups[host];
      std::stable_sort(g.begin(), g.end(), [](const Cand* a, const Cand* b) {
        const int ia = indexFace(kPerHostFaceOrder, a->key.kind),
                  ib = indexFace(kPerHostFaceOrder, b->key.kind);
        if (ia != ib) return ia < ib;
        return connectKeyLess(a->key, b->key);
      });
      best.push_back(g.front());
    }
    return inConnectOrder(std::move(best));
  }

  // REALITY after a failed marked or CDN face.
  if (static_cast<int>(K) <= static_cast<int>(FaceKind::CdnDirect)) {
    std::vector<const Cand*> reality;
    for (const auto& c : rest)
      if (c.key.node && (c.key.kind == FaceKind::Reality || c.key.kind == FaceKind::XhttpReality))
        reality.push_back(&c);
    if (!reality.empty()) return inConnectOrder(std::move(reality));
  }

  std::vector<const Cand*> all;
  for (const auto& c : rest) all.push_back(&c);
  return inConnectOrder(std::move(all));
}

}  // namespace tolvo::engine
