/*
 * Expands one subscription URL into alternative fetch URLs: its path and query on up to three
 * panel hosts (https on 8444, http on 80 and 8088), plus plain-http forms of its own host.
 * subFetchCandidates appends stored URLs that denote the same subscription and drops unparsable or
 * refused hosts. splitSubFetchCandidates separates https URLs from the rest.
 */
#include "subscription/sub_candidates.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "subscription/subid/subid.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {
namespace {

void addOnce(std::vector<std::string>& list, std::string_view candidate) {
  // Trims the entry and ignores it when empty or already listed, so earlier entries keep their
  // place.
  std::string c = base::trim(candidate);
  if (c.empty() || std::find(list.begin(), list.end(), c) != list.end()) return;
  list.push_back(std::move(c));
}

// An IPv6 literal needs its brackets back to stay a URL.
std::string urlHost(const std::string& hostname) {
  // A ":" in a hostname marks IPv6, e.g. "::1" becomes "[::1]".
  return hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
}

}  // namespace

std::vector<std::string> subURLCandidates(std::string_view url, const base::ServiceEndpoints& ep) {
  std::vector<std::string> out;
  addOnce(out, url);
  auto u = base::parseURL(base::trim(url));
  // The input is always first; an unparsable or relative URL gets no alternatives.
  if (!u || u->scheme.empty() || u->hostname.empty()) return out;

  std::string p = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) p += "?" + u->rawQuery;
  // The host forms keep the host as the user wrote it; only the scheme is lower-cased.
  const std::string host = urlHost(u->hostAsWritten);

  if (p.find("/sub/") != std::string::npos) {
    for (size_t i = 0; i < 3; ++i) {
      const std::string& panel = ep.panels[i];
      // A panel that is the URL's own host (compared lower-cased) is skipped.
      if (panel.empty() || base::toLower(panel) == u->hostname) continue;
      addOnce(out, "https://" + panel + ":8444" + p);
      addOnce(out, "http://" + panel + p);
      addOnce(out, "http://" + panel + ":8088" + p);
    }
  }
  if (u->scheme == "https" && (u->port.empty() || u->port == "443")) {
    addOnce(out, "http://" + host + ":8088" + p);
    addOnce(out, "http://" + host + p);
  }
  if (u->scheme == "http" && (u->port.empty() || u->port == "80"))
    addOnce(out, "http://" + host + ":8088" + p);
  // The 8088 form gets the default-port form in return.
  if (u->scheme == "http" && u->port == "8088") addOnce(out, "http://" + host + p);
  return out;
}

SplitCandidates splitSubFetchCandidates(const std::vector<std::string>& urls) {
  SplitCandidates out;
  for (const std::string& raw : urls) {
    std::string u = base::trim(raw);
    if (u.empty()) continue;
    (base::toLower(u).starts_with("https://") ? out.https : out.other).push_back(std::move(u));
  }
  return out;
}

std::vector<std::string> subFetchCandidates(const std::string& input, const app::State& stored,
                                            const base::ServiceEndpoints& ep) {
  std::vector<std::string> list;
  auto add = [&](std::string_view raw) {
    std::string c = base::trim(raw);
    if (c.empty()) return;
    auto u = base::parseURL(c);
    // Refused hosts are dropped here, even when the host is the input's own.
    if (!u || u->hostname.empty() || unsafeFetchHost(u->hostname)) return;
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
  };
  for (const std::string& c : subURLCandidates(input, ep)) add(c);
  // subid::SameURL decides which stored URLs count as the same subscription.
  if (subid::SameURL(stored.LastGoodSubURL, input)) add(stored.LastGoodSubURL);
  for (const std::string& m : stored.SubMirrors)
    if (subid::SameURL(m, input)) add(m);
  return list;
}

}  // namespace tolvo::subscription
