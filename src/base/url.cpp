/*
 * Splits URL text into URLParts through libcurl's URL handle, and rebuilds a URL with a new query
 * through the same handle, parsing with the same lenient flags in both. Query strings are handled
 * by hand in form style, with "+" for a space. parseQueryPairs decodes pairs, encodeQueryPairs
 * sorts and encodes them, and pathSegmentEscape escapes a single path segment.
 */
#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace tolvo::base {

std::string URLParts::hostPort(bool keepCase) const {
  const std::string& name = keepCase ? hostAsWritten : hostname;
  // Only an IPv6 literal holds a colon, so its brackets, stripped by parseURL, are put back: "::1"
  // with port "8080" gives "[::1]:8080".
  std::string h = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  return port.empty() ? h : h + ":" + port;
}

std::optional<URLParts> parseURL(std::string_view text) {
  CURLU* u = curl_url();
  // Every lookup frees libcurl's string and yields an empty string on failure; present reports
  // whether libcurl returned the part at all, which an empty string alone cannot show.
  auto get = [u](CURLUPart part, unsigned flags, bool* present = nullptr) {
    char* v = nullptr;
    std::string out;
    CURLUcode rc = curl_url_get(u, part, &v, flags);
    if (rc == CURLUE_OK && v) out = v;
    if (present) *present = rc == CURLUE_OK;
    curl_free(v);
    return out;
  };
  std::optional<URLParts> out;
  std::string s(text);
  // Text with a NUL is refused, since c_str would end at it and a shorter URL would parse. The
  // flags accept any scheme, keep dot segments in the path and allow spaces.
  if (s.find('\0') == std::string::npos &&
      curl_url_set(u, CURLUPART_URL, s.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) == CURLUE_OK) {
    URLParts p;
    p.scheme = toLower(get(CURLUPART_SCHEME, 0));
    p.hostAsWritten = get(CURLUPART_HOST, 0);
    // Brackets are stripped so hostname compares bare; hostPort adds them back.
    if (p.hostAsWritten.size() >= 2 && p.hostAsWritten.front() == '[' && p.hostAsWritten.back() == ']')
      p.hostAsWritten = p.hostAsWritten.substr(1, p.hostAsWritten.size() - 2);
    p.hostname = toLower(p.hostAsWritten);
    p.port = get(CURLUPART_PORT, 0);
    p.rawPath = get(CURLUPART_PATH, 0);
    if (p.rawPath.empty()) p.rawPath.push_back('/');  // not = "/": g++ 12 at -O3 warns falsely (restrict)
    // A failed decode yields an empty string through get, so path stays empty while rawPath keeps
    // the text.
    p.path = get(CURLUPART_PATH, CURLU_URLDECODE);
    p.rawQuery = get(CURLUPART_QUERY, 0, &p.hasQuery);
    get(CURLUPART_USER, 0, &p.hasUser);
    out = std::move(p);
  }
  // The handle is freed on both outcomes.
  curl_url_cleanup(u);
  return out;
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // "%4" at the end gives i + 2 = 2, not below size 2, so the whole value is refused instead
      // of kept literally.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "+" is turned into a space before escapes are decoded, so "%2B" yields a literal plus.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved bytes are kept; each other byte is written as two upper-case hex digits, so "/"
    // becomes "%2F".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQueryPairs(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : split(rawQuery, '&')) {
    // A part with ";" is dropped whole; the empty parts of "&&" are skipped.
    if (part.empty() || part.find(';') != std::string::npos) continue;
    size_t eq = part.find('=');
    // Without "=", substr takes the whole part as key and the value is empty: "a" gives ("a", "").
    // Both sides must decode, or the pair is dropped.
    auto k = queryUnescape(std::string_view(part).substr(0, eq));
    auto v =
        queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string encodeQueryPairs(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorts the copy by key bytes, keeping the order of one key's pairs: (b,1), (a,2), (a,1) give
  // "a=2&a=1&b=1".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string pathSegmentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    // "/", "?", "#" and "%" are not in kept, so they are always escaped.
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string withRawQuery(std::string_view url, std::string_view rawQuery) {
  CURLU* u = curl_url();
  std::string s(url), q(rawQuery), out;
  // Spaces are taken as parseURL takes them, and go out escaped: a request line cannot hold one.
  if (curl_url_set(u, CURLUPART_URL, s.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK) {
    char* v = nullptr;
    // The query is appended as given: libcurl would rewrite its escapes in lower case.
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) {
      for (const char* c = v; *c; ++c) out += *c == ' ' ? std::string("%20") : std::string(1, *c);
      // An empty rawQuery adds no "?".
      if (!q.empty()) out += "?" + q;
    }
    curl_free(v);
  }
  curl_url_cleanup(u);
  // Empty when any libcurl step fails.
  return out;
}

}  // namespace tolvo::base
