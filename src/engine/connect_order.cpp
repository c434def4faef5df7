/*
 * Puts share links into connect order: each link is parsed once into a ConnectKey, and
 * connectKeyLess compares the keys. connectOrderRaws stable-sorts the keys and returns their raw
 * texts, so links with equal keys keep their input order.
 */
#include "engine/connect_order.h"

#include <algorithm>

#include "base/text.h"
#include "engine/connect_order_key.h"
#include "links/share_link.h"

namespace tolvo::engine {

ConnectKey connectKeyOf(std::string_view raw) {
  links::VlessView v;
  return connectKeyOf(raw, links::parseVlessView(raw, v) ? &v : nullptr);
}

ConnectKey connectKeyOf(std::string_view raw, const links::VlessView* view) {
  ConnectKey k{.raw = raw};
  if (view) {
    k.vless = true;
    k.kind = links::faceKindOfView(*view);
    k.port = view->port;
    k.name = base::trim(view->name);
  }
  return k;
}

bool connectKeyLess(const ConnectKey& a, const ConnectKey& b) {
  if (!a.vless || !b.vless) return a.raw < b.raw;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == links::FaceKind::Reality) {
    const bool a443 = a.port == 443, b443 = b.port == 443;
    // Among REALITY faces, port 443 leads whatever the other port's number: ports 80 and 443 sort
    // as 443, then 80.
    if (a443 != b443) return a443;
  }
  if (a.port != b.port) return a.port < b.port;
  return a.name < b.name;
}

bool connectLess(std::string_view a, std::string_view b) {
  return connectKeyLess(connectKeyOf(a), connectKeyOf(b));
}

std::vector<std::string> connectOrderRaws(const std::vector<std::string>& raws) {
  std::vector<ConnectKey> keys;
  keys.reserve(raws.size());
  links::VlessView v;
  // The one view is reused: each key takes its kind, port and name from it before the next parse,
  // while raw still points into raws.
  for (const auto& r : raws) keys.push_back(connectKeyOf(r, links::parseVlessView(r, v) ? &v : nullptr));
  std::stable_sort(keys.begin(), keys.end(), connectKeyLess);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.emplace_back(k.raw);
  return out;
}

std::vector<std::string> filterRawNot(const std::vector<std::string>& raws, std::string_view raw) {
  // Only the removed link is trimmed; the entries are compared as stored.
  const std::string t = base::trim(raw);
  std::vector<std::string> out;
  out.reserve(raws.size());
  for (const auto& r : raws)
    if (r != t) out.push_back(r);
  return out;
}

}  // namespace tolvo::engine
