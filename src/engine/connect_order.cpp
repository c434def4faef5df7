#include "engine/connect_order.h"

#include <algorithm>

#include "base/text.h"
#include "engine/connect_order_key.h"
#include "links/share_link.h"

namespace tolvo::engine {

ConnectKey connectKeyOf(std::string_view raw) {
  ConnectKey k{.raw = std::string(raw)};
  if (auto n = links::parseVless(raw)) {
    k.kind = links::faceKindOfNode(*n);
    k.name = base::trim(n->Name);
    k.node = std::move(n.value());
  }
  return k;
}

bool connectKeyLess(const ConnectKey& a, const ConnectKey& b) {
  if (!a.node || !b.node) return a.raw < b.raw;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == links::FaceKind::Reality) {
    const bool a443 = a.node->Port == 443, b443 = b.node->Port == 443;
    if (a443 != b443) return a443;
  }
  if (a.node->Port != b.node->Port) return a.node->Port < b.node->Port;
  return a.name < b.name;
}

bool connectLess(std::string_view a, std::string_view b) {
  return connectKeyLess(connectKeyOf(a), connectKeyOf(b));
}

std::vector<std::string> connectOrderRaws(const std::vector<std::string>& raws) {
  std::vector<ConnectKey> keys;
  keys.reserve(raws.size());
  for (const auto& r : raws) keys.push_back(connectKeyOf(r));
  std::stable_sort(keys.begin(), keys.end(), connectKeyLess);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& k : keys) out.push_back(std::move(k.raw));
  return out;
}

std::vector<std::string> filterRawNot(const std::vector<std::string>& raws, std::string_view raw) {
  const std::string t = base::trim(raw);
  std::vector<std::string> out;
  out.reserve(raws.size());
  for (const auto& r : raws)
    if (r != t) out.push_back(r);
  return out;
}

}  // namespace tolvo::engine
