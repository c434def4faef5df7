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
  EXPECT_FALSE(parseJSON("{bad").has_value());
}

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
  const std::string s = "ab" + std::string("Жж");  // 2 + 4 bytes
  EXPECT_EQ(utf8Prefix(s, 3), "ab");
  EXPECT_EQ(utf8Prefix(s, 4), "abЖ");
  EXPECT_EQ(utf8Prefix(s, 5), "abЖ");
  EXPECT_EQ(utf8Prefix(s, 100), s);
  EXPECT_EQ(utf8Sanitize("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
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
  const Error* found = outer.find(ErrorKind::DeviceLimit);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->payload<std::string>(), "device_limit");
  EXPECT_EQ(outer.find(ErrorKind::Timeout), nullptr);
}

}  // namespace
}  // namespace tolvo::base
