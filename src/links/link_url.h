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

// Splits a link of the form scheme "://" authority [path] ["?" query] ["#" fragment]. The text is
// taken as it is (callers trim it first). Errors are short texts of our own.
base::Result<LinkParts> splitLink(std::string_view text, PortRule rule = PortRule::Digits);

// Percent decoding of one component; nothing when an escape is bad. With plusIsSpace, "+" becomes a
// space, as in query values.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
inline std::optional<std::string> queryDecode(std::string_view s) {
  return percentDecode(s, true);
}

// A decimal integer with an optional sign, all of the text; nothing when it does not fit 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s);

// The first value of every query key. A pair whose key or value has a bad escape is dropped.
std::map<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace tolvo::links
