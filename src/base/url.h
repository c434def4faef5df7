// URLs of the service and of subscriptions, split into their parts by libcurl's parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::base {

struct URLParts {
  std::string scheme;         // lower case
  std::string hostname;       // lower case, without the brackets of an IPv6 literal
  std::string hostAsWritten;  // the same in the case it was written in
  std::string port;           // as written; empty when the URL names none
  std::string rawPath;        // as written ("/" when empty)
  std::string path;           // percent-decoded; empty when an escape is bad
  bool hasQuery = false;
  std::string rawQuery;  // as written, without "?"
  bool hasUser = false;  // user information was written

  // The host part as written in a URL: the host name (bracketed when IPv6) and ":port" when set;
  // with keepCase, the host name in the case it was written in.
  std::string hostPort(bool keepCase = false) const;
};

// Splits an absolute URL (any scheme); nothing when it does not parse.
std::optional<URLParts> parseURL(std::string_view text);

// The key and value pairs of a raw query in their order, "+" read as a space; a pair with a bad
// escape or a ";" in it is dropped.
std::vector<std::pair<std::string, std::string>> parseQueryPairs(std::string_view rawQuery);
// The standard form: keys in sorted order (pairs of one key keep theirs), each side escaped.
std::string encodeQueryPairs(std::vector<std::pair<std::string, std::string>> pairs);
// One path segment with everything but letters, digits and "-._~$&+:=@" percent-escaped, so
// that a "/", "?" or "#" inside it cannot reach another path or the query.
std::string pathSegmentEscape(std::string_view s);
// The URL with its query replaced by rawQuery (already escaped) and without its fragment, a space
// escaped as %20; empty when the URL does not parse.
std::string withRawQuery(std::string_view url, std::string_view rawQuery);

}  // namespace tolvo::base
