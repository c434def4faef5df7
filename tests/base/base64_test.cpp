#include "base/base64.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

TEST(Base64, EncodesEachVariant) {
  const std::string data = "\xfb\xff?>";
  EXPECT_EQ(base64Encode(data, B64::Std), "+/8/Pg==");
  EXPECT_EQ(base64Encode(data, B64::RawStd), "+/8/Pg");
  EXPECT_EQ(base64Encode(data, B64::Url), "-_8_Pg==");
  EXPECT_EQ(base64Encode(data, B64::RawUrl), "-_8_Pg");
}

TEST(Base64, DecodesStrictlyAndSkipsLineBreaks) {
  struct Case {
    const char* in;
    B64 v;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGVsbG8=", B64::Std, "hello"},
      {"aGVs\r\nbG8=", B64::Std, "hello"},
      {"aGVsbG8", B64::Std, std::nullopt},  // padding required
      {"aGVsbG8", B64::RawStd, "hello"},
      {"aGVsbG8=", B64::RawStd, std::nullopt},  // padding refused
      {"-_8_Pg==", B64::Url, "\xfb\xff?>"},
      {"+/8/Pg==", B64::Url, std::nullopt},   // wrong alphabet
      {"a", B64::RawStd, std::nullopt},       // impossible length
      {"aGVs bG8=", B64::Std, std::nullopt},  // a blank is not skipped
      {"", B64::Std, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in, c.v), c.want) << c.in;
}

}  // namespace
}  // namespace tolvo::base
