#include "subscription/decode.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/base64.h"
#include "base/text.h"

namespace tolvo::subscription {
namespace {

// An optional sign and the digits that follow it; anything else ends the number.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10)
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// Standard base64 with the "=" fill its length asks for, then the same alphabet without fill.
std::optional<std::string> decodeLenient(const std::string& text) {
  std::string filled = text;
  if (text.size() % 4 == 2) filled += "==";
  if (text.size() % 4 == 3) filled += "=";
  if (auto d = base::base64Decode(filled, base::B64::Std)) return d;
  return base::base64Decode(text, base::B64::RawStd);
}

bool holdsShareLinks(const std::string& text) {
  if (text.find("vless://") != std::string::npos) return true;
  std::string low = base::toLower(text);
  for (const char* m : {"hy2://", "hysteria2://", "awg://", "#tolvo-awg:", "tolvo-phantom://"})
    if (low.find(m) != std::string::npos) return true;
  return false;
}

std::string dropTitleLine(const std::string& text) {
  if (!base::istartsWith(text, "#profile-title:")) return text;
  auto lines = base::split(text, '\n');
  lines.erase(lines.begin());
  return base::trim(base::join(lines, "\n"));
}

}  // namespace

UserInfo parseUserInfo(std::string_view value) {
  UserInfo u;
  for (const std::string& raw : base::split(value, ';')) {
    std::string item = base::trim(raw);
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::trim(item.substr(0, eq));
    int64_t v = leadingInteger(base::trim(item.substr(eq + 1)));
    if (key == "expire") u.expire = v;
    if (key == "total") u.total = v;
    if (key == "upload" || key == "download") u.used += v;
  }
  return u;
}

std::vector<std::string> parseCommaURLs(std::string_view value) {
  std::vector<std::string> out;
  std::string v = base::trim(value);
  if (v.empty()) return out;
  for (const std::string& part : base::split(v, ',')) {
    std::string p = base::trim(part);
    if (p.starts_with("http://") || p.starts_with("https://")) out.push_back(p);
  }
  return out;
}

std::vector<std::string> uniqHTTPURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    std::string u = base::trim(raw);
    if (!(u.starts_with("http://") || u.starts_with("https://"))) continue;
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

std::string decodeSubscriptionBody(std::string_view body) {
  std::string text = base::trim(body);
  if (text.empty()) return text;
  text = dropTitleLine(text);
  if (auto decoded = decodeLenient(text); decoded && holdsShareLinks(*decoded)) text = *decoded;
  return base::trim(dropTitleLine(text));
}

std::string parseProfileTitle(std::string_view value) {
  std::string v = base::trim(value);
  if (v.empty()) return v;
  if (base::istartsWith(v, "base64:")) {
    auto decoded = decodeLenient(base::trim(std::string_view(v).substr(7)));
    if (!decoded) return {};
    v = *decoded;
  }
  for (char& c : v)
    if (c == '\n' || c == '\r') c = ' ';
  // The cut ends on a character boundary, so a Cyrillic title never ends in half a letter.
  return base::utf8Prefix(base::trim(v), 64);
}

std::string extractProfileTitleFromBody(std::string_view body) {
  for (const std::string& line : base::split(body, '\n')) {
    std::string t = base::trim(line);
    if (base::istartsWith(t, "#profile-title:")) return parseProfileTitle(base::trim(t.substr(15)));
  }
  return {};
}

}  // namespace tolvo::subscription
