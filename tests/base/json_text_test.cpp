/*
 * Checks the JSON layer and the text and error helpers beside it: escaped output and UTF-8 repair,
 * the depth and value-count limits of each JsonLimits preset, member order and repeated keys in
 * big objects, and typed member reads that leave the target alone on a mismatch. Each parse result
 * is tested with ok() and read through error().text() or a dereference.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::base {
namespace {

TEST(Json, EscapesHtmlCharactersAndReplacesInvalidUtf8) {
  Json j = Json::object();
  j["t"] = "<a&b>\xff ок\xe2\x80\xa8";
  EXPECT_EQ(dumpJSON(j, -1), "{\"t\":\"\\u003ca\\u0026b\\u003e\xEF\xBF\xBD ок\\u2028\"}");
  EXPECT_EQ(dumpJSON(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(parseJSON("{bad").ok());
}

// Wraps inner in depth brackets, so nested(2, "x") is "[[x]]".
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Json, NestingAndValuesPastTheLimitsAreRefused) {
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string error;  // empty: it parses
  };
  std::string list = "[";
  for (int i = 0; i < 1023; ++i) list += i ? ",0" : "0";
  list += "]";  // the list and its 1023 members: 1024 values
  // By these cases kOutsideJson allows 64 levels and kStateJson 128. The object counts as a level,
  // so a member holding 63 arrays is 64 deep and passes, while 64 arrays fail. kRequestJson allows
  // 1024 values: the list passes, one more zero makes 1025 and is refused, and a 1 MiB string
  // counts as a single value.
  const Case cases[] = {
      {nested(64), kOutsideJson, ""},
      {nested(65), kOutsideJson, "слишком глубокая вложенность"},
      {nested(100'000), kOutsideJson, "слишком глубокая вложенность"},
      {"{\"a\":" + nested(63) + "}", kOutsideJson, ""},
      {"{\"a\":" + nested(64) + "}", kOutsideJson, "слишком глубокая вложенность"},
      {nested(128), kStateJson, ""},
      {nested(129), kStateJson, "слишком глубокая вложенность"},
      // Brackets inside texts, escaped quotes among them, are no nesting.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", kOutsideJson, ""},
      {list, kRequestJson, ""},
      {list.substr(0, list.size() - 1) + ",0]", kRequestJson, "слишком много значений"},
      {"{\"a\":\"" + std::string(1 << 20, ',') + "\"}", kRequestJson, ""},
      {"{bad", kOutsideJson,
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
       "'{b'; expected string literal"},
      {"\"\xff\"", kOutsideJson,
       "parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"\xff'"},
  };
  for (const auto& c : cases) {
    // Only 80 characters go into the trace, since some texts run to 100,000 brackets or a
    // megabyte.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto j = parseJSON(c.text, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(j.ok()) << j.error().text();
      // What is accepted can be copied, compared and written out.
      const Json copy = *j;
      EXPECT_EQ(copy, *j);
      // The written text must parse back to an equal value under the same limits; valueOr(Json())
      // turns a failed re-parse into null, so the check fails instead of reading an error.
      EXPECT_EQ(parseJSON(dumpJSON(copy), c.limits).valueOr(Json()), *j);
    } else {
      ASSERT_FALSE(j.ok());
      EXPECT_EQ(j.error().text(), c.error);
      // Only the errors whose text starts like the two limit messages have kind TooLarge; syntax
      // errors do not.
      EXPECT_EQ(j.error().is(ErrorKind::TooLarge), c.error.starts_with("слишком"));
    }
  }
}

// An object of many members is read in one pass (a search of the members for each key would take
// hours at this size), in the order written, a repeated key keeping its last value in its first
// place, small object or large.
TEST(Json, ManyMembersInOnePassInTheirOrder) {
  std::string text = "{";
  for (int i = 0; i < 300'000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // A second k7 with a text value, after members k0 to k299999 that each hold their own index.
  text += ",\"k7\":\"again\"}";
  auto big = parseJSON(text);
  ASSERT_TRUE(big.ok()) << big.error().text();
  // The repeated key adds no member.
  ASSERT_EQ(big->size(), 300'000u);
  EXPECT_EQ(big->begin().key(), "k0");
  // k7 keeps its place at begin() + 7 but holds the later value.
  EXPECT_EQ(std::next(big->begin(), 7).value(), "again");
  EXPECT_EQ((*big)["k299999"], 299'999);

  // The same in a small object: b stays first and holds its last value.
  EXPECT_EQ(dumpJSON(parseJSON(R"({"b":1,"a":2,"b":{"c":[3]}})").valueOr(Json()), -1),
            R"({"b":{"c":[3]},"a":2})");
}

// A member of another type, or a number that does not fit, is refused and the value kept; a
// missing member or a null keeps it too.
TEST(Json, TypedMembersKeepTheirValueUnlessTheTypeFits) {
  // big exceeds int64_t, wide is 2^32 and so above int32_t, and neg is below zero for an unsigned
  // target.
  const Json j = parseJSON(R"({"s":"текст","b":true,"i":-5,"big":18446744073709551615,"wide":4294967296,
                               "d":1.5,"n":null,"neg":-1})")
                     .value();
  std::string s = "было";
  EXPECT_TRUE(readField(j, "s", s));
  EXPECT_EQ(s, "текст");
  EXPECT_FALSE(readField(j, "i", s));
  EXPECT_EQ(s, "текст");

  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;  // the value after the read, from 7
  };
  // Every read starts from 7 and only "i" changes it. Null and a missing key report success and
  // leave 7; the overflowing, fractional and text members report failure and also leave 7.
  for (const IntCase c : {IntCase{"i", true, -5},
                          {"big", false, 7},
                          {"n", true, 7},
                          {"missing", true, 7},
                          {"d", false, 7},
                          {"s", false, 7}}) {
    int64_t v = 7;
    EXPECT_EQ(readField(j, c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
  int32_t narrow = 7;
  EXPECT_FALSE(readField(j, "wide", narrow));
  EXPECT_EQ(narrow, 7);
  uint32_t unsignedValue = 7;
  EXPECT_FALSE(readField(j, "neg", unsignedValue));
  EXPECT_EQ(unsignedValue, 7u);

  bool flag = false;
  EXPECT_TRUE(readField(j, "b", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(readField(j, "i", flag));
  double d = 0;
  // An integer is taken for a double but not for a bool.
  EXPECT_TRUE(readField(j, "i", d));
  EXPECT_EQ(d, -5);
  std::optional<int64_t> maybe;
  // For an optional target, null succeeds and leaves it empty.
  EXPECT_TRUE(readField(j, "n", maybe));
  EXPECT_FALSE(maybe);
  EXPECT_TRUE(readField(j, "i", maybe));
  EXPECT_EQ(maybe, -5);
  EXPECT_FALSE(readField(j, "s", maybe));
}

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
  const std::string s = "ab" + std::string("Жж");  // 2 + 4 bytes
  // Each Cyrillic letter is two bytes, so s is 6 bytes. A limit of 3 would split the first letter
  // and stops at 2; a limit of 5 likewise stops at 4.
  EXPECT_EQ(utf8Prefix(s, 3), "ab");
  EXPECT_EQ(utf8Prefix(s, 4), "abЖ");
  EXPECT_EQ(utf8Prefix(s, 5), "abЖ");
  EXPECT_EQ(utf8Prefix(s, 100), s);
  EXPECT_EQ(utf8Sanitize("a\xc3"), "a\xEF\xBF\xBD");
  for (const char* good : {"", "ascii", "ключ", "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(isUtf8(good)) << good;
  for (const char* bad : {"\xff", "a\xc3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(isUtf8(bad)) << bad;
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  // Runs of white space separate fields, and leading or trailing runs yield no empty field.
  EXPECT_EQ(splitFields("  Uid:\t1000  1000 \n"), (std::vector<std::string>{"Uid:", "1000", "1000"}));
  EXPECT_TRUE(splitFields(" \t ").empty());
}

TEST(Text, ToLowerFoldsCyrillic) {
  EXPECT_EQ(toLower("ОШИБКА Ёж ЀЏ ÀÞ×"), "ошибка ёж ѐџ àþ×");
  EXPECT_EQ(toLower("MiXeD ок \xff"), "mixed ок \xff");  // invalid bytes pass through
}

TEST(Error, WrapKeepsTheCauseReachable) {
  Error inner("лимит устройств", ErrorKind::DeviceLimit);
  inner.with(std::string("device_limit"));
  Error outer = Error::wrap("подписка", Error::wrap("запрос", inner), "\n");
  EXPECT_EQ(outer.text(), "подписка\nзапрос: лимит устройств");
  // find reaches the cause two wraps down by its kind, and the payload set by with() is still
  // there; a kind that no error in the chain has gives nullptr.
  const Error* found = outer.find(ErrorKind::DeviceLimit);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->payload<std::string>(), "device_limit");
  EXPECT_EQ(outer.find(ErrorKind::Timeout), nullptr);
}

}  // namespace
}  // namespace tolvo::base
