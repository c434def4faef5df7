/*
 * Classifies pasted text in a fixed order: file text, a share link, an http(s) URL, a one-key
 * code, else Unknown. File text is tried only with fileBranch set and a file marker or newline
 * present.
 */
#include "subscription/input_kind.h"

#include "base/text.h"
#include "links/share_link.h"
#include "subscription/one_key_code.h"
#include "subscription/sub_files.h"

namespace tolvo::subscription {

SubInput classifySubInput(std::string_view input, bool fileBranch) {
  const std::string t = base::trim(input);
  if (fileBranch && (t.find("#tolvo-sub") != std::string::npos ||
                     t.find("#profile-title") != std::string::npos || t.find('\n') != std::string::npos)) {
    SubFile f = parseSubscriptionFile(t);
    // A file without a URL falls through, so a multi-line paste of share links becomes a Link of
    // its first line.
    if (f.found) return {SubInputKind::FileURL, f.url, f.title};
  }
  if ((t.starts_with("vless://") && t.size() >= 8) || links::isHy2URI(t) || links::isAwgURI(t) ||
      links::isPhantomURI(t))
    return {SubInputKind::Link, t.substr(0, t.find('\n')), {}};
  if (t.starts_with("http://") || t.starts_with("https://")) return {SubInputKind::URL, t, {}};
  if (looksLikeTolvoOneKey(t)) return {SubInputKind::OneKey, {}, {}};
  return {};
}

}  // namespace tolvo::subscription
