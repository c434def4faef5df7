#include "engine/failover_order.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "engine/connect_order.h"
#include "engine/connect_order_key.h"
#include "links/endpoint_keys.h"

namespace tolvo::engine {
namespace {

using links::FaceKind;

// A candidate as far as the order reads it; the link is parsed once, for all of it.
struct Cand {
  ConnectKey key;
  std::string host;            // lower-cased, trimmed; VLESS links only
  std::string sni, hostParam;  // CDN edge faces only
  std::string dial;            // faces on the failed link's host only
};

std::vector<std::string> inConnectOrder(std::vector<const Cand*> cs) {
  std::stable_sort(cs.begin(), cs.end(),
                   [](const Cand* a, const Cand* b) { return connectKeyLess(a->key, b->key); });
  std::vector<std::string> out;
  out.reserve(cs.size());
  for (const Cand* c : cs) out.emplace_back(c->key.raw);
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
  links::VlessView cv;
  if (!links::parseVlessView(cur, cv)) return connectOrderRaws(filterRawNot(pool, cur));
  const ConnectKey ck = connectKeyOf(cur, &cv);
  const std::string H = lowerTrim(cv.host);
  const FaceKind K = ck.kind;
  const std::string curDial = links::dialKey(cv);
  std::string edgeKey = lowerTrim(cv.sni);
  if (cv.sni.empty()) edgeKey = lowerTrim(cv.hostParam);

  std::vector<Cand> rest;
  rest.reserve(pool.size());
  links::VlessView v;
  for (const auto& r : pool) {
    if (r == cur) continue;
    Cand& c = rest.emplace_back();
    if (!links::parseVlessView(r, v)) {
      c.key = connectKeyOf(r, nullptr);
      continue;
    }
    c.key = connectKeyOf(r, &v);
    c.host = lowerTrim(v.host);
    if (c.key.kind == FaceKind::CfEdge) {
      c.sni = v.sni;
      c.hostParam = v.hostParam;
    }
    if (c.host == H) c.dial = links::dialKey(v);
  }
  if (rest.empty()) return {};
  auto sameServerOfKind = [&](FaceKind kind) {
    std::vector<const Cand*> out;
    for (const auto& c : rest)
      if (c.key.vless && c.host == H && c.key.kind == kind && c.dial != curDial) out.push_back(&c);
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
    for (const auto& c : rest) {
      if (!c.key.vless || c.key.kind != FaceKind::CfEdge) continue;
      edge.push_back(&c);
      if (!edgeKey.empty() && (c.sni == edgeKey || c.hostParam == edgeKey || c.host == edgeKey))
        matching.push_back(&c);
    }
    if (!matching.empty()) edge = std::move(matching);
    if (K == FaceKind::Reality || K == FaceKind::XhttpReality || K == FaceKind::Other) {
      auto own = sameServerOfKind(FaceKind::CfEdge);
      if (!own.empty()) edge = std::move(own);
    }
    if (!edge.empty() && !isTried(tried, H, FaceKind::CfEdge)) return inConnectOrder(std::move(edge));
  }

  // The best face of every other server, servers in the order they first appear. Best is the
  // first of the least in face order then connect order, which is what a stable sort puts first.
  auto better = [](const Cand* a, const Cand* b) {
    const int ia = indexFace(kPerHostFaceOrder, a->key.kind), ib = indexFace(kPerHostFaceOrder, b->key.kind);
    if (ia != ib) return ia < ib;
    return connectKeyLess(a->key, b->key);
  };
  std::unordered_map<std::string_view, size_t> slotOf;
  std::vector<const Cand*> best;
  for (const auto& c : rest) {
    if (!c.key.vless || c.host == H) continue;
    auto [it, fresh] = slotOf.try_emplace(c.host, best.size());
    if (fresh)
      best.push_back(&c);
    else if (better(&c, best[it->second]))
      best[it->second] = &c;
  }
  if (!best.empty()) return inConnectOrder(std::move(best));

  // REALITY after a failed marked or CDN face.
  if (static_cast<int>(K) <= static_cast<int>(FaceKind::CdnDirect)) {
    std::vector<const Cand*> reality;
    for (const auto& c : rest)
      if (c.key.vless && (c.key.kind == FaceKind::Reality || c.key.kind == FaceKind::XhttpReality))
        reality.push_back(&c);
    if (!reality.empty()) return inConnectOrder(std::move(reality));
  }

  std::vector<const Cand*> all;
  for (const auto& c : rest) all.push_back(&c);
  return inConnectOrder(std::move(all));
}

}  // namespace tolvo::engine
