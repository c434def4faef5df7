/*
 * Checks the Unicode-aware text helpers: trimming and field splitting at every Unicode space,
 * lower-casing of Latin and Cyrillic letters, and case-insensitive equality and prefix tests. One
 * test holds toLower and iequals against the C library's towlower_l over whole code-point ranges,
 * building each character with the small local encoder.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <string>

namespace tolvo::base {
namespace {

// Encodes a code point in one to three bytes, enough for all code points below 0x10000 and so for
// every range tested here; 0x416 gives 0xD0 0x96.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Trim, DropsEveryUnicodeSpaceAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n\v\fx y\n", "x y"},
      {"\u00A0vless://u@h:443#n\u00A0", "vless://u@h:443#n"},  // a paste from a web page
      {"\u3000\u2028\u2029\u202F\u205F\u1680x\u2000\u200A\u0085", "x"},
      {"\u00A0 \u00A0", ""},
      // Zero-width characters and the byte-order mark are no white space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      // Halves of a space's sequence and invalid bytes stay.
      {"\xA0x\xC2", "\xA0x\xC2"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"Жук\u00A0", "Жук"},
  };
  // trim and trimView must give the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.want) << c.in;
    EXPECT_EQ(trimView(c.in), c.want) << c.in;
  }
}

TEST(Trim, FieldsSplitAtUnicodeSpaceToo) {
  // Each run of Unicode spaces is one separator, and trailing ones yield no empty field.
  EXPECT_EQ(splitFields("a\u00A0b\u3000\u3000c  d\u2003"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(splitFields("Жж\u00A0ё"), (std::vector<std::string>{"Жж", "ё"}));
}

TEST(CaseFold, LowersEveryCasedLetterOfTheLatinAndCyrillicBlocks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ҐАНОК", "ґанок"},
      {"ӘЛЕМ", "әлем"},
      {"ЎЇЄІЈЉ", "ўїєіјљ"},
      {"ԀԂ", "ԁԃ"},  // Cyrillic Supplement
      {"ŐŞŽĐ", "őşžđ"},
      {"ǄǅǇ", "ǆǆǉ"},
      {"ṠẠỸ", "ṡạỹ"},
      {"Ꙁ", "ꙁ"},
      {"ẞ", "ß"},
      {"İ", "i"},
      {"ΣΩ", "ΣΩ"},  // Greek is not folded
      {"MiXeD\xff", "mixed\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
}

// The C library's own table for the same blocks is an independent reading of the Unicode data.
TEST(CaseFold, AgreesWithTheCLibraryOnEveryCodePointOfTheBlocks) {
  // A C.UTF-8 locale object gives towlower_l case mappings without touching the process locale.
  locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!l) GTEST_SKIP() << "no C.UTF-8 locale";
  // The ranges hold 1616 code points in all, so the final count check fails if one is cut short.
  const char32_t blocks[][2] = {{0x0000, 0x024F}, {0x1E00, 0x1EFF}, {0x2C60, 0x2C7F},
                                {0xA720, 0xA7FF}, {0xAB30, 0xAB6F}, {0x0400, 0x052F},
                                {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}, {0x1C80, 0x1C8F}};
  int checked = 0;
  for (const auto& b : blocks)
    for (char32_t c = b[0]; c <= b[1]; ++c) {
      const auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
      // Each character must lower as the C library says, and iequals must take it as equal to that
      // form.
      ASSERT_EQ(toLower(utf8(c)), utf8(want)) << std::hex << static_cast<unsigned>(c);
      ASSERT_TRUE(iequals(utf8(c), utf8(want))) << std::hex << static_cast<unsigned>(c);
      ++checked;
    }
  freelocale(l);
  EXPECT_GT(checked, 1500);
}

TEST(CaseFold, EqualsAndPrefixIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Ґанок", "ґанок", true},       {"Әлем", "әлем", true},   {"ẞtraße", "ßtraße", true},  // lengths differ
      {"İstanbul", "istanbul", true}, {"TOLVO", "tolvo", true}, {"Жук", "Жуки", false},
      {"\xff", "\xff", true},         {"\xff", "\xfe", false},  {"\xc3", "\xc3\xa3", false},
  };
  // Each pair is checked both ways because some differ in byte length, such as the capital sharp s
  // and its small form.
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  // A prefix longer than the text, or one that would end inside a character, is refused.
  EXPECT_TRUE(istartsWith("ҐАНОК://x", "ґанок://"));
  EXPECT_TRUE(istartsWith("HY2://x", "hy2://"));
  EXPECT_TRUE(istartsWith("ẞx", "ß"));
  EXPECT_FALSE(istartsWith("hy", "hy2://"));
  EXPECT_FALSE(istartsWith("\xc3", "\xc3\xa3"));
}

}  // namespace
}  // namespace tolvo::base
