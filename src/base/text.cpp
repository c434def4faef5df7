/*
 * Works on UTF-8 byte strings without a locale, except for upper-casing. decodeAt reads one
 * sequence and rejects invalid, cut, overlong, surrogate and out-of-range forms. foldRune
 * lower-cases one code point by binary search over kFoldRuns. spaceLenAt and spaceLenBefore
 * measure one white-space character from either side. trim, toLower, the case-insensitive
 * comparisons and splitFields are built from these helpers and pass invalid bytes through one at a
 * time instead of failing. utf8Upper alone uses the C library's case table, through a C.UTF-8
 * locale made once per process.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

namespace tolvo::base {
namespace {

// A letter's simple lower-case mapping over the Latin and Cyrillic blocks (Basic Latin, Latin-1,
// Latin Extended-A to -E and Additional; Cyrillic, its Supplement and Extended-A to -C), taken
// from the Unicode character database: each run maps every stride-th code point from first to
// last by adding delta.
struct FoldRun {
  // Both bounds are inclusive; last is the key foldRune searches on.
  char32_t first, last;
  // delta may be negative; a stride of 2 maps only every other point of a run where capital and
  // small letters alternate.
  int32_t delta, stride;
};
// Must stay sorted with no overlapping runs, since foldRune finds a run by binary search on last.
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},      {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
};

// ASCII is handled directly; any other code point takes the first run whose last is at least c,
// and is mapped only if it lies inside that run on its stride.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const FoldRun* end = std::end(kFoldRuns);
  const FoldRun* r = std::lower_bound(std::begin(kFoldRuns), end, c,
                                      [](const FoldRun& run, char32_t v) { return run.last < v; });
  // Example: U+0102 lands on {0x0100, 0x012E, 1, 2}; its offset 2 is even, so it becomes U+0103.
  // U+0101 has offset 1, which is odd, so it stays. A point between runs fails c < r->first and
  // stays.
  if (r == end || c < r->first || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when it is invalid or cut.
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  // Reads a byte as unsigned so the comparisons with 0x80 and the masks hold for bytes above 0x7F
  // whether char is signed or not.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  // The lead byte's top bits give the length and its low bits start the value; a continuation byte
  // (10xxxxxx) or a byte from 0xF8 up matches no branch and is rejected.
  if ((c & 0xE0) == 0xC0)
    n = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, min = 0x10000, cp = c & 0x07;
  else
    return 0;
  // The whole sequence must fit before any continuation byte is read, so a sequence cut at the end
  // returns 0 instead of reading past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Example: D0 81 gives 0x10, then (0x10 << 6) | 0x01 = 0x401, which is at least 0x80, so 2 is
  // returned. C0 80 decodes to 0, below the minimum 0x80, so that overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes the shortest form and does not check that cp is a valid scalar value; anything at or
// above 0x10000 takes four bytes.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The folded character at s[i], advancing i. A byte that starts no valid sequence stands for itself,
// as a value no character has, so that it only ever equals the same byte.
char32_t nextFolded(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII is folded here without decoding, the common case.
  if (c < 0x80) {
    ++i;
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  char32_t cp;
  size_t n = decodeAt(s, i, cp);
  if (n == 0) {
    ++i;
    // decodeAt accepts nothing above 0x10FFFF, so 0x110000 plus the byte lies above every decoded
    // value. Each bad byte is consumed alone, so the next byte is read afresh.
    return 0x110000 + c;
  }
  i += n;
  return foldRune(cp);
}

bool isAsciiSpace(unsigned char c) {
  // The six are space and the bytes 9 to 13, tab through carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte length of the white-space character that starts at s[i], or 0. White space is the Unicode
// White_Space set: ASCII's six, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
size_t spaceLenAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Bytes are matched directly rather than decoded, so an invalid sequence can never count as
  // white space.
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  // left bounds every lookahead, so a sequence cut at the end of the view is not white space.
  const size_t left = s.size() - i;
  if (c == 0xC2) return left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
  if (c != 0xE2) return 0;
  if (c1 == 0x80) return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
}

// Byte length of the white-space character that ends just before s[end], or 0.
size_t spaceLenBefore(std::string_view s, size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return isAsciiSpace(last) ? 1 : 0;
  // A lead byte is never a continuation byte, so the sequence can only start at one place.
  if (end >= 2 && spaceLenAt(s.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && spaceLenAt(s.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trimView(std::string_view s) {
  size_t a = 0, b = s.size();
  // The front loop skips whole white-space characters. Example: bytes C2 A0 'x' ' ' give a = 2
  // after one step.
  for (size_t n; a < b && (n = spaceLenAt(s.substr(0, b), a)) > 0;) a += n;
  // Working on s.substr(a) keeps the back loop from looking into bytes already trimmed from the
  // front. In the example the space drops (b = 3), 'x' stops it, and the result is "x". All-white
  // input leaves a == b and an empty view.
  for (size_t n; b > a && (n = spaceLenBefore(s.substr(a), b - a)) > 0;) b -= n;
  return s.substr(a, b - a);
}

std::string trim(std::string_view s) {
  return std::string(trimView(s));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    // An invalid byte is copied unchanged and the next byte is read afresh.
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char32_t low = foldRune(cp);
    // An unchanged character keeps its original bytes; a changed one is re-encoded and may change
    // length. U+0130 minus 199 is 0x69, so two bytes become one; U+023A plus 10795 is U+2C65, so
    // two bytes become three. The reserve is only a hint.
    if (low == cp)
      out.append(s.substr(i, n));
    else
      appendUtf8(out, low);
    i += n;
  }
  return out;
}

namespace {

// The C library's Unicode case table, whatever locale the process runs in.
locale_t utf8Locale() {
  // A function-local static is initialised once even with several threads. newlocale returns a
  // null locale on failure, and utf8Upper then leaves non-ASCII characters as they are.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

}  // namespace

std::string utf8Upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t l = utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    if (n == 0) {
      // Invalid bytes are copied one at a time. Valid characters are always re-encoded, which
      // reproduces their bytes when unchanged because decodeAt accepts only shortest forms.
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    } else if (l) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), l));
    }
    appendUtf8(out, cp);
    i += n;
  }
  return out;
}

// Compares folded characters, not bytes, so the two lengths may differ. U+0130 (bytes C4 B0) folds
// to 0x69 and equals "i". Both strings must run out together: "ab" against "a" is false, and two
// empty strings are equal.
bool iequals(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  return i == a.size() && j == b.size();
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    // s running out before prefix is false. An empty prefix is always true.
    if (i == s.size() || nextFolded(s, i) != nextFolded(prefix, j)) return false;
  }
  return true;
}

// Always returns at least one element. "" gives one empty string, "a,,b" gives "a", "" and "b",
// and a trailing separator adds an empty last element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // Skips a run of white space, which may mix one-, two- and three-byte characters.
    for (size_t n; i < s.size() && (n = spaceLenAt(s, i)) > 0;) i += n;
    size_t j = i;
    while (j < s.size() && spaceLenAt(s, j) == 0) ++j;
    // Only trailing white space leaves j == i, so no empty word is added; empty or all-white input
    // gives an empty vector.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; an empty vector gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeAt(s, i, cp);
    // Each bad byte gets its own U+FFFD: E2 82 cut at the end gives two, since decodeAt rejects E2
    // for lack of room and then 82 as a lead.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII skips decoding; an empty string is well formed.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tolvo::base
