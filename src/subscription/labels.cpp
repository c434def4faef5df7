/*
 * Names subscriptions and merges duplicate records. Generic service titles are treated as no
 * title. Labels are cut to 64 bytes and short names to 48 bytes. dedupeSubsByIdentity groups
 * records by an identity key and merges each later duplicate into the first one with mergeInto.
 */
#include "subscription/labels.h"

#include <map>

#include "base/text.h"
#include "base/url.h"
#include "subscription/subid/subid.h"

namespace tolvo::subscription {
namespace {

// Labels and names are cut on a character boundary so that no half letter reaches the window.
constexpr size_t kLabelBytes = 64;
constexpr size_t kShortBytes = 48;

// Tries the lower-cased subscription id from the URL, then "url:" plus the trimmed, lower-cased
// URL, then "id:" plus the record's ID.
std::string identityKey(const app::Sub& s) {
  // Identities and URLs may be Cyrillic; "Жук" and "жук" are one subscription.
  std::string key = base::toLower(subid::FromURL(s.URL));
  if (!key.empty()) return key;
  key = "url:" + base::toLower(base::trim(s.URL));
  if (key == "url:") key = "id:" + s.ID;
  return key;
}

// The active record wins, otherwise the one with more nodes, and a tie keeps the earlier record.
// When the later record wins, it keeps the earlier http URL if its own is not http, and the
// earlier label if its own is blank. When either record was active, the result carries activeID so
// the selection still resolves.
void mergeInto(app::Sub& kept, app::Sub later, const std::string& activeID) {
  bool laterActive = later.ID == activeID, keptActive = kept.ID == activeID;
  bool laterWins = laterActive ? true : keptActive ? false : later.Nodes.size() > kept.Nodes.size();
  bool hadActive = !activeID.empty() && (laterActive || keptActive);
  if (laterWins) {
    bool keepURL = kept.URL.starts_with("http") && !later.URL.starts_with("http");
    std::string url = kept.URL, label = kept.Label;
    kept = std::move(later);
    if (keepURL) kept.URL = url;
    if (base::trim(kept.Label).empty()) kept.Label = label;
  } else if (base::trim(kept.Label).empty()) {
    kept.Label = later.Label;
  }
  if (hadActive) kept.ID = activeID;
}

}  // namespace

bool isGenericSubTitle(std::string_view title) {
  std::string t = base::trim(title);
  // Drops a fixed 4-byte leading prefix, so the prefixed and bare generic names compare equal.
  if (t.starts_with("\xF0\x9F\x8C\x90")) t.erase(0, 4);
  // Splitting into fields and joining them collapses whitespace: "  Tolvo   VPN " becomes "tolvo
  // vpn".
  const std::string norm = base::join(base::splitFields(base::toLower(t)), " ");
  return norm.empty() || norm == "tolvo-vpn" || norm == "tolvo vpn" || norm == "tolvo";
}

std::string resolveSubLabel(std::string_view offered, std::string_view current,
                            const std::vector<links::Node>& nodes) {
  std::string t = base::trim(offered);
  if (!t.empty() && !isGenericSubTitle(t)) return base::utf8Prefix(t, kLabelBytes);
  std::string cur = base::trim(current);
  if (cur.empty() || isGenericSubTitle(cur)) return {};
  // A current label equal to a node's name is only that server's name, so no label is kept.
  for (const auto& n : nodes)
    if (base::trim(n.Name) == cur) return {};
  return base::utf8Prefix(cur, kLabelBytes);
}

std::string displaySubLabel(const app::Sub& s) {
  std::string label = base::trim(s.Label);
  if (!label.empty() && !isGenericSubTitle(label)) return label;
  if (std::string tail = subid::Tail(s.URL); !tail.empty()) return "Подписка · " + tail;
  return shortLabel(s.URL, "Подписка");
}

std::string shortLabel(std::string_view text, std::string_view fallback) {
  if (auto u = base::parseURL(base::trim(text)); u && !u->hostname.empty())
    return base::utf8Prefix(u->hostPort(/*keepCase=*/true), kShortBytes);
  if (!fallback.empty()) return base::utf8Prefix(fallback, kShortBytes);
  return "Подписка";
}

std::vector<app::Sub> dedupeSubsByIdentity(std::vector<app::Sub> subs, const std::string& activeID) {
  // Zero or one record cannot hold a duplicate.
  if (subs.size() < 2) return subs;
  std::vector<app::Sub> out;
  std::map<std::string, size_t> at;
  for (auto& s : subs) {
    std::string key = identityKey(s);
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(key, out.size());
      out.push_back(std::move(s));
    } else {
      mergeInto(out[it->second], std::move(s), activeID);
    }
  }
  return out;
}

}  // namespace tolvo::subscription
