#include "links/link_url.h"

namespace tolvo::links {
namespace {

using base::Error;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters RFC 3986 allows in user information, with "%" for escapes and "@" for the user names
// of links that hold more than one at sign.
bool isUserinfoChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Host characters: RFC 3986 reg-name and IP literals, plus any byte of a UTF-8 name.
bool isHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

Error badEscape() {
  return Error("неверная %-последовательность в ссылке");
}
Error badPort(std::string_view port) {
  return Error("неверный порт в ссылке: \"" + std::string(port) + "\"");
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into host and port text.
base::Status splitHostPort(std::string_view hp, PortRule rule, LinkParts& out) {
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
      if (host.find(':') != std::string_view::npos) return Error("неверный адрес в ссылке");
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
  auto decoded = percentDecode(host, false);
  if (!decoded) return badEscape();
  out.host = std::move(*decoded);
  out.port = std::string(port);
  return {};
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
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
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryDecode(pair.substr(0, eq));
    auto value = queryDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.try_emplace(std::move(*key), std::move(*value));
  }
  return q;
}

base::Result<LinkParts> splitLink(std::string_view text, PortRule rule) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("управляющий символ в ссылке");

  LinkParts out;
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) return Error("нет схемы в ссылке");
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return Error("нет схемы в ссылке");
  }
  if (text.substr(colon + 1, 2) != "//") return Error("нет адреса в ссылке");
  out.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = percentDecode(rest.substr(hash + 1), false);
    if (!frag) return badEscape();
    out.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(qmark + 1));
    rest = rest.substr(0, qmark);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto path = percentDecode(rest.substr(slash), false);
    if (!path) return badEscape();
    out.path = std::move(*path);
  }

  // The last at sign ends the user information, so a user name may itself hold one.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info)
      if (!isUserinfoChar(c)) return Error("неверное имя пользователя в ссылке");
    out.hasUserinfo = true;
    size_t sep = info.find(':');
    auto user = percentDecode(info.substr(0, sep), false);
    if (!user) return badEscape();
    out.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto pass = percentDecode(info.substr(sep + 1), false);
      if (!pass) return badEscape();
      out.password = std::move(*pass);
    }
    authority = authority.substr(at + 1);
  }
  if (auto st = splitHostPort(authority, rule, out); !st) return st.error();
  return out;
}

}  // namespace tolvo::links
