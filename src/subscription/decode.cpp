#include "subscription/decode.h"

#include <limits>
#include <optional>
#include <unordered_set>

#include "base/base64.h"
#include "base/saturate.h"
#include "base/text.h"

namespace tolvo::subscription {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The integer part of the number the text begins with: an optional sign and digits, and, when an
// exponent follows ("1.0737407502582E+15", as some panels write byte counts), the fraction and
// exponent too. Worked on the digits, not a double, so large counts stay exact. Saturates. Each
// character is looked at a bounded number of times, so an exponent of any size costs its length.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  auto digitsAt = [&](size_t from) {
    size_t j = from;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j;
  };
  const size_t intEnd = digitsAt(i);
  const std::string_view whole = s.substr(i, intEnd - i);
  std::string_view frac;
  size_t j = intEnd;
  if (!whole.empty() && j < s.size() && s[j] == '.') {
    const size_t fracEnd = digitsAt(j + 1);
    frac = s.substr(j + 1, fracEnd - j - 1);
    j = fracEnd;
  }
  // The number's digits are whole, then frac when an exponent moves the point; the point stands
  // after `point` of them.
  int64_t point = static_cast<int64_t>(whole.size());
  size_t count = whole.size();
  if (!whole.empty() && j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    bool expNeg = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) expNeg = s[k++] == '-';
    const size_t expEnd = digitsAt(k);
    if (expEnd > k) {
      // Past any text's length the exponent's size no longer matters.
      constexpr int64_t kExpCap = int64_t{1} << 40;
      int64_t e = 0;
      for (size_t d = k; d < expEnd && e < kExpCap; ++d) e = e * 10 + (s[d] - '0');
      point += expNeg ? -e : e;
      count += frac.size();
    }
  }
  auto digit = [&](size_t d) { return d < whole.size() ? whole[d] - '0' : frac[d - whole.size()] - '0'; };
  size_t first = 0;  // the first digit that is not 0
  while (first < count && digit(first) == 0) ++first;
  if (first == count || static_cast<int64_t>(first) >= point) return 0;
  // More than nineteen digits from the first that is not 0 pass the 64-bit range.
  if (point - static_cast<int64_t>(first) > 19) return neg ? kMin : kMax;
  int64_t v = 0;
  for (int64_t d = static_cast<int64_t>(first); d < point; ++d) {
    const int dg = d < static_cast<int64_t>(count) ? digit(static_cast<size_t>(d)) : 0;
    if (v > (kMax - dg) / 10) return neg ? kMin : kMax;
    v = v * 10 + dg;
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
    if (key == "upload" || key == "download") u.used = base::saturatingAdd(u.used, v);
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
  // A body can list a few hundred thousand mirrors; a search of the list for each would hang the fetch.
  std::unordered_set<std::string> seen;
  for (const auto& raw : urls) {
    std::string u = base::trim(raw);
    if (!(u.starts_with("http://") || u.starts_with("https://"))) continue;
    if (seen.insert(u).second) out.push_back(std::move(u));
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
