/*
 * Table-driven check of parseSubscriptionFile: each case pairs a pasted text with the url, title
 * and found flag the parser must return, under SCOPED_TRACE with the case name. The cases cover
 * JSON objects with several candidate keys, line-based text with #profile-title lines, byte-order
 * marks, trailing punctuation, bare /sub/ fields inside prose, vless lines, and no-break or
 * ideographic spaces acting as whitespace.
 */
#include "subscription/sub_files.h"

#include <gtest/gtest.h>

namespace tolvo::subscription {
namespace {

// Some rows show the parser's rules. A line that starts with a URL beats a /sub/ field found
// inside prose. Only title lines before the URL line count, and the last of them wins. The key is
// matched without regard to case. A title can come back with found false when no URL qualifies.
TEST(SubscriptionFile, Table) {
  struct Case {
    const char* name;
    std::string text, url, title;
    bool found;
  } cases[] = {
      {"JSON with url and title", R"({"url":" https://a.example/sub/user/x ","name":"Дом"})",
       "https://a.example/sub/user/x", "Дом", true},
      {"JSON key order: subscription first, blank skipped",
       R"({"subscription":"  ","sub":"vless://u@h:1","url":"https://b.example/","profile_title":"T","title":" "})",
       "https://b.example/", "T", true},
      {"JSON with an ftp url falls back to lines, its title lost",
       "{\"url\":\"ftp://a.example/sub/1\",\"title\":\"Lost\"}", "", "", false},
      {"byte-order marks anywhere", "\xEF\xBB\xBF#profile-title: Моя\n\xEF\xBB\xBFhttps://a.example/sub/1\n",
       "https://a.example/sub/1", "Моя", true},
      {"trailing punctuation goes", "See https://a.example/sub/u/1).\nhttps://a.example/sub/u/2).\"'",
       "https://a.example/sub/u/2", "", true},
      {"first field of the URL line, later title not seen",
       "# comment\n#PROFILE-TITLE: First\n#profile-title: Second\nhttps://a.example/s extra "
       "words\n#profile-title: After",
       "https://a.example/s", "Second", true},
      {"fields with /sub/ when no line starts with a URL", "ссылка: https://a.example/SUB/abc), спасибо",
       "https://a.example/SUB/abc", "", true},
      {"a field without /sub/ is no URL", "go to https://a.example/home now\n#profile-title: T", "", "T",
       false},
      {"vless line", "\n  vless://u@h:443?x=1#name  \n", "vless://u@h:443?x=1#name", "", true},
      {"empty", "\xEF\xBB\xBF  \n", "", "", false},
      {"no-break spaces around a pasted link", "\u00A0https://a.example/sub/user/x\u00A0\u3000",
       "https://a.example/sub/user/x", "", true},
      {"a no-break space ends the URL field and the title",
       "#profile-title:\u00A0Дом\u00A0\nhttps://a.example/s\u00A0подробнее", "https://a.example/s", "Дом",
       true},
      {"no-break spaces between prose and the /sub/ link",
       "ссылка:\u00A0https://a.example/sub/abc\u00A0спасибо", "https://a.example/sub/abc", "", true},
      {"JSON values trimmed of Unicode space",
       "{\"url\":\"\u00A0https://a.example/sub/1\u3000\",\"name\":\"\u00A0Дом\"}", "https://a.example/sub/1",
       "Дом", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case checks all three fields, so a title kept or lost together with a failed URL is
    // checked too.
    SubFile f = parseSubscriptionFile(c.text);
    EXPECT_EQ(f.url, c.url);
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(f.found, c.found);
  }
}

}  // namespace
}  // namespace tolvo::subscription
