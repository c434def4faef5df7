#include "links/link_url.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace tolvo::links {
namespace {

using base::Error;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A byte table built from a list of characters besides letters and digits (and, for hosts, every
// byte of a UTF-8 name), so that each character of a long list is tested in one step.
struct CharSet {
  bool in[256] = {};
  constexpr CharSet(std::string_view extra, bool nonAscii) {
    for (int c = 0; c < 256; ++c)
      in[c] = (nonAscii && c >= 0x80) ||
              (c < 0x80 && (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))));
    for (char c : extra) in[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};

// Characters RFC 3986 allows in user information, with "%" for escapes and "@" for the user names
// of links that hold more than one at sign.
constexpr CharSet isUserinfoChar("-._:~!$&'()*+,;=%@", false);
// Host characters: RFC 3986 reg-name and IP literals, plus any byte of a UTF-8 name.
constexpr CharSet isHostChar("-._~!$&'()*+,;=:%", true);

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Every "%" starts two hex digits.
bool escapesWellFormed(std::string_view s) {
  for (size_t i = findByte(s, '%'); i != std::string_view::npos; i = findByte(s, '%', i + 3))
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
  return true;
}

// The first byte that decoding changes, or npos.
size_t firstToDecode(std::string_view s, bool plusIsSpace) {
  if (plusIsSpace && s.size() <= 32) {
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '%' || s[i] == '+') return i;
    return std::string_view::npos;
  }
  size_t at = findByte(s, '%');
  if (plusIsSpace) at = std::min(at, findByte(s, '+'));
  return at;
}

// Appends the decoding of s from `from` on; false on a bad escape.
bool decodeInto(std::string_view s, size_t from, bool plusIsSpace, std::string& out) {
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // A text that is not UTF-8 cannot go into the state or the core's configuration unchanged.
  return base::isUtf8(out);
}

// Whether percentDecode accepts s, which holds no stray byte itself.
bool escapesValid(std::string_view s) {
  return findByte(s, '%') == std::string_view::npos || percentDecode(s, false).has_value();
}

Error badEscape(std::string_view part) {
  return Error(escapesWellFormed(part) ? kLinkNotUtf8 : "неверная %-последовательность в ссылке");
}

// parseQuery would drop a pair whose escapes stand for bytes that are not UTF-8, and the link would
// then lose a parameter in silence; such a query is refused instead. Pairs with a bad escape stay
// dropped, as before.
bool queryDecodesToUtf8(std::string_view rawQuery) {
  for (size_t start = 0; start <= rawQuery.size();) {
    size_t amp = findByte(rawQuery, '&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    const size_t eq = findByte(pair, '=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!escapesWellFormed(key) || !escapesWellFormed(value)) continue;
    if (!queryDecode(key) || !queryDecode(value)) return false;
  }
  return true;
}

// Whether s holds a byte below 0x20 or 0x7f, eight bytes a step: a word has a byte below n (n at
// most 0x80) exactly when (x - n·0x01…) & ~x & 0x80… is not zero, and a byte equal to 0x7f is a
// zero byte of x ^ 0x7f….
bool hasControl(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const uint64_t del = x ^ (kOnes * 0x7f);
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHighs) return true;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f) return true;
  return false;
}

Error badPort(std::string_view port) {
  return Error("неверный порт в ссылке: \"" + std::string(port) + "\"");
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into host and port text.
base::Status locateHostPort(std::string_view hp, PortRule rule, LinkSpans& out) {
  std::string_view host;
  std::string_view port;
  bool hasColon = false;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.rfind(']');
    if (close == std::string_view::npos) return Error("нет \"]\" в адресе ссылки");
    host = hp.substr(1, close - 1);
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return badPort(after);
      hasColon = true;
      port = after.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      hasColon = true;
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      // Without brackets a colon can only be the port's.
      if (findByte(host, ':') != std::string_view::npos) return Error("неверный адрес в ссылке");
    } else {
      host = hp;
    }
  }
  if (hasColon && rule == PortRule::Digits && !allDigits(port)) return badPort(port);
  if (hasColon && rule == PortRule::NoList &&
      (port.find(',') != std::string_view::npos || port.find('-', 1) != std::string_view::npos))
    return badPort(port);
  for (size_t i = 0; i < host.size(); ++i) {
    if (!isHostChar(host[i])) return Error("неверный адрес в ссылке");
    // Escapes in a host may only stand for the bytes of a non-ASCII name or for "%" itself (zones).
    if (host[i] == '%' && i + 1 < host.size() && hexValue(host[i + 1]) >= 0 && hexValue(host[i + 1]) < 8 &&
        host.substr(i, 3) != "%25")
      return Error("неверный адрес в ссылке");
  }
  if (out.hasEscape && !escapesValid(host)) return badEscape(host);
  out.host = host;
  out.port = port;
  return {};
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  size_t at = firstToDecode(s, plusIsSpace);
  if (at == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, at));
  if (!decodeInto(s, at, plusIsSpace, out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> percentDecodeView(std::string_view s, bool plusIsSpace, std::string& buf) {
  size_t at = firstToDecode(s, plusIsSpace);
  if (at == std::string_view::npos) return s;
  buf.assign(s.substr(0, at));
  if (!decodeInto(s, at, plusIsSpace, buf)) return std::nullopt;
  return std::string_view(buf);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits too.
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

std::map<std::string, std::string> parseQuery(std::string_view rawQuery) {
  std::map<std::string, std::string> q;
  forEachQueryKey(rawQuery, [&](std::string_view key, std::string_view rawValue) {
    if (auto value = queryDecode(rawValue)) q.try_emplace(std::string(key), std::move(*value));
    return true;
  });
  return q;
}

base::Result<LinkSpans> locateLink(std::string_view text, PortRule rule) {
  if (hasControl(text)) return Error("управляющий символ в ссылке");
  if (!base::isUtf8(text)) return Error(kLinkNotUtf8);

  LinkSpans out;
  out.hasEscape = text.find('%') != std::string_view::npos;
  // Without a "%" every escape check passes.
  auto escapesOK = [&](std::string_view part) { return !out.hasEscape || escapesValid(part); };
  size_t colon = findByte(text, ':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) return Error("нет схемы в ссылке");
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return Error("нет схемы в ссылке");
  }
  if (text.substr(colon + 1, 2) != "//") return Error("нет адреса в ссылке");
  out.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 3);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    if (!escapesOK(out.fragment)) return badEscape(out.fragment);
    rest = rest.substr(0, hash);
  }
  size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    out.rawQuery = rest.substr(qmark + 1);
    if (out.hasEscape && !queryDecodesToUtf8(out.rawQuery)) return Error(kLinkNotUtf8);
    rest = rest.substr(0, qmark);
  }
  size_t slash = findByte(rest, '/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    out.path = rest.substr(slash);
    if (!escapesOK(out.path)) return badEscape(out.path);
  }

  // The last at sign ends the user information, so a user name may itself hold one.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info)
      if (!isUserinfoChar(c)) return Error("неверное имя пользователя в ссылке");
    out.hasUserinfo = true;
    size_t sep = findByte(info, ':');
    out.user = info.substr(0, sep);
    if (!escapesOK(out.user)) return badEscape(out.user);
    if (sep != std::string_view::npos) {
      out.password = info.substr(sep + 1);
      if (!escapesOK(out.password)) return badEscape(out.password);
    }
    authority = authority.substr(at + 1);
  }
  if (auto st = locateHostPort(authority, rule, out); !st) return st.error();
  return out;
}

base::Result<LinkParts> splitLink(std::string_view text, PortRule rule) {
  auto spans = locateLink(text, rule);
  if (!spans) return spans.error();
  LinkParts out;
  out.scheme = std::string(spans->scheme);
  out.hasUserinfo = spans->hasUserinfo;
  // Every span was checked, so none fails to decode.
  out.user = *percentDecode(spans->user, false);
  out.password = *percentDecode(spans->password, false);
  out.host = *percentDecode(spans->host, false);
  out.port = std::string(spans->port);
  out.path = *percentDecode(spans->path, false);
  out.rawQuery = std::string(spans->rawQuery);
  out.fragment = *percentDecode(spans->fragment, false);
  return out;
}

}  // namespace tolvo::links
