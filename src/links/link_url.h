// Our own splitter for share links: scheme://userinfo@host:port/path?query#fragment.
// A general URL library does not fit these links: it refuses ports above 65535, which share links
// keep, cannot tell "@host" from a link without user information, and does not split queries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::links {

enum class PortRule {
  Digits,  // the port must be all digits (RFC 3986)
  Any,     // any text after the host's last colon; the caller reads it as it likes
  NoList,  // as Any, but a list or range of ports ("123,5000-6000") is no authority and is refused
};

struct LinkParts {
  std::string scheme;        // as written
  bool hasUserinfo = false;  // an at sign stood in the authority, even before an empty user name
  std::string user;          // percent-decoded
  std::string password;      // percent-decoded, the text after the first colon of the user information
  std::string host;          // percent-decoded, without the brackets of an IPv6 literal
  std::string port;          // as written after the colon; empty when absent or empty
  std::string path;          // percent-decoded
  std::string rawQuery;      // as written, without the "?"
  std::string fragment;      // percent-decoded once, "+" kept
};

// The same components as written, before decoding, as views into the link's text.
struct LinkSpans {
  std::string_view scheme;
  bool hasUserinfo = false;
  bool hasEscape = false;  // a "%" stands anywhere in the text: without one, only "+" decodes
  std::string_view user, password, host, port, path, rawQuery, fragment;
};

// A link whose text, or what an escape in it stands for, is not UTF-8 could not be kept in the
// state or written for the core unchanged: it is refused with this text.
inline constexpr const char* kLinkNotUtf8 = "ссылка не в UTF-8";

// Splits a link of the form scheme "://" authority [path] ["?" query] ["#" fragment]. The text is
// taken as it is (callers trim it first). Errors are short texts of our own.
base::Result<LinkParts> splitLink(std::string_view text, PortRule rule = PortRule::Digits);
// splitLink without the decoding: every check it makes, in its order, so that a link that locates
// also splits, and each span decodes (percentDecode, without "+") to splitLink's component.
base::Result<LinkSpans> locateLink(std::string_view text, PortRule rule = PortRule::Digits);

// Percent decoding of one component; nothing when an escape is bad or the decoded text is not
// UTF-8. With plusIsSpace, "+" becomes a
// space, as in query values.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
inline std::optional<std::string> queryDecode(std::string_view s) {
  return percentDecode(s, true);
}

// s.find(c, from), with a plain loop for the short texts that make up a link: a library search
// costs more to start than such a text takes to walk.
inline size_t findByte(std::string_view s, char c, size_t from = 0) {
  if (from >= s.size()) return std::string_view::npos;
  if (s.size() - from > 16) return s.find(c, from);
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}

// percentDecode into buf, or the text itself when it holds nothing to decode; nothing when
// percentDecode gives nothing. The view lives as long as s and buf stay unchanged.
std::optional<std::string_view> percentDecodeView(std::string_view s, bool plusIsSpace, std::string& buf);

// A decimal integer with an optional sign, all of the text; nothing when it does not fit 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s);

// The first value of every query key. A pair whose key or value has a bad escape is dropped.
std::map<std::string, std::string> parseQuery(std::string_view rawQuery);
// Every pair of the query in order, as parseQuery reads it: fn(key, rawValue) with the key decoded
// (the view lasting only for the call) and the value as written, which the caller decodes with
// queryDecode and drops the pair when that fails; a pair whose key does not decode is skipped. A
// false from fn ends the walk.
template <class Fn>
void forEachQueryKey(std::string_view rawQuery, Fn&& fn) {
  // Most queries hold nothing to decode: their keys are then taken as written.
  const bool plain =
      rawQuery.find('%') == std::string_view::npos && rawQuery.find('+') == std::string_view::npos;
  std::string keyBuf;
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = findByte(rawQuery, '&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = findByte(pair, '=');
    auto key = plain ? pair.substr(0, eq) : percentDecodeView(pair.substr(0, eq), true, keyBuf);
    if (!key) continue;
    if (!fn(*key, eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) return;
  }
}

}  // namespace tolvo::links
