/*
 * Derives a subscription's identity from the path segment after "user" and compares URLs by it, so
 * one subscription reached on two hosts still counts as one.
 */
#include "subscription/subid/subid.h"

#include "base/text.h"
#include "base/url.h"

namespace tolvo::subid {

std::string FromURL(std::string_view url) {
  auto u = base::parseURL(base::trim(url));
  if (!u) return {};
  std::string_view path = u->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto segs = base::split(path, '/');
  // The first "user" that is followed by another segment decides: "/api/user/ab12/" trims to
  // "api/user/ab12" and gives "ab12"; a path ending in "user" gives empty.
  for (size_t i = 0; i + 1 < segs.size(); ++i)
    if (segs[i] == "user") return base::trim(segs[i + 1]);
  return {};
}

std::string Tail(std::string_view url) {
  std::string id = FromURL(url);
  return id.size() <= 8 ? id : id.substr(id.size() - 8);
}

bool SameURL(std::string_view a, std::string_view b) {
  std::string x = base::trim(a), y = base::trim(b);
  if (x.empty() || y.empty()) return false;
  if (base::iequals(x, y)) return true;
  std::string ix = FromURL(x), iy = FromURL(y);
  // URLs that are not equal ignoring case match only when both carry an identity.
  return !ix.empty() && !iy.empty() && base::iequals(ix, iy);
}

std::string PreferBetterURL(std::string_view current, std::string_view candidate) {
  std::string cur = base::trim(current);
  return cur.empty() ? base::trim(candidate) : cur;
}

}  // namespace tolvo::subid
