/*
 * Checks the subscription label helpers through case tables: which titles count as generic, which
 * name survives when an offered title meets the current label, what text names a subscription in
 * lists, and how records of one subscription merge. Trimming covers no-break, em and ideographic
 * spaces as well as ASCII ones, and each length cut falls on a UTF-8 character boundary, so a
 * character that would cross the limit is dropped whole.
 */
#include "subscription/labels.h"

#include <gtest/gtest.h>

namespace tolvo::subscription {
namespace {

TEST(Labels, GenericTitles) {
  // Generic here means empty, blank, or the service's name with an optional globe, in any case and
  // with any run of spaces or tabs between its words; an added word, no separator or a second
  // globe make a title specific.
  for (const char* t : {"", "  ", "🌐 TOLVO-VPN", "tolvo-vpn", "TOLVO  \t VPN", " Tolvo ", "🌐tolvo",
                        "\u00A0🌐\u00A0TOLVO\u3000VPN\u00A0", "\u2003"})
    EXPECT_TRUE(isGenericSubTitle(t)) << t;
  for (const char* t : {"TOLVO-VPN Premium", "🌐 Семья", "tolvovpn", "🌐 🌐 tolvo"})
    EXPECT_FALSE(isGenericSubTitle(t)) << t;
}

TEST(Labels, ResolveSubLabel) {
  // The spaces around the first node's name show that server names are compared trimmed: a current
  // label of Франкфурт still matches it and is dropped.
  std::vector<links::Node> nodes = {links::Node{.Name = " Франкфурт "}, links::Node{.Name = "Амстердам"}};
  struct Case {
    // A specific offered title wins; a generic one falls back to the trimmed current label unless
    // that is generic too or a server's name. Cuts are at 64 bytes: 62 x and a three-byte € would
    // end at byte 65, so the € goes; 63 z and a two-byte Ж also end at 65; 61 q and € make exactly
    // 64 and stay.
    std::string offered, current, want;
  } cases[] = {
      {" Семья ", "Старое", "Семья"},
      {"🌐 TOLVO-VPN", "Работа", "Работа"},
      {"", "  Работа ", "Работа"},
      {"", "Франкфурт", ""},  // only a server's name: not kept
      {"tolvo", "TOLVO VPN", ""},
      {"", "", ""},
      {"\u00A0Семья\u3000", "Старое", "Семья"},
      {"", "\u00A0Франкфурт\u00A0", ""},
      // 62 ASCII bytes and a three-byte character straddling byte 64: cut before it.
      {std::string(62, 'x') + "€" + "yy", "", std::string(62, 'x')},
      {"", std::string(63, 'z') + "Ж", std::string(63, 'z')},
      {std::string(61, 'q') + "€", "", std::string(61, 'q') + "€"},  // exactly 64 bytes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " | " + c.current);
    EXPECT_EQ(resolveSubLabel(c.offered, c.current, nodes), c.want);
  }
}

// A specific label is shown trimmed. Otherwise a /sub/user/<id> URL gives the id's last eight
// characters (abcd12345678 gives 12345678, abc stays whole), any other URL its host and port as
// written, and no URL the bare word.
TEST(Labels, DisplayAndShortLabels) {
  struct Case {
    app::Sub sub;
    std::string want;
  } cases[] = {
      {{.URL = "https://a.example/sub/user/abcd12345678", .Label = "🌐 TOLVO-VPN"}, "Подписка · 12345678"},
      {{.URL = "https://a.example/sub/user/abc", .Label = ""}, "Подписка · abc"},
      {{.URL = "https://a.example/sub/user/abc", .Label = " Дом "}, "Дом"},
      {{.URL = "https://a.example:8443/sub/x", .Label = "tolvo"}, "a.example:8443"},
      {{.URL = "https://Sub.Example.COM:8443/sub/x", .Label = ""}, "Sub.Example.COM:8443"},  // as written
      {{.URL = "", .Label = ""}, "Подписка"},
      {{.URL = "https://a.example/sub/user/abc", .Label = "\u00A0Дом\u00A0"}, "Дом"},
      {{.URL = "\u00A0https://a.example:8443/x\u00A0", .Label = "\u3000"}, "a.example:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(displaySubLabel(c.sub), c.want) << c.sub.URL;

  // The host and port of the trimmed URL, IPv6 brackets kept; an unparsable URL gives the fallback
  // name, and two empty inputs the default word.
  EXPECT_EQ(shortLabel(" https://[2001:db8::1]:8443/x ", "f"), "[2001:db8::1]:8443");
  EXPECT_EQ(shortLabel("not a url", "Резерв"), "Резерв");
  EXPECT_EQ(shortLabel("", ""), "Подписка");
  // 47 bytes and a two-byte letter: the 48-byte cut ends before it.
  std::string longName = std::string(47, 'n') + "Ж";
  EXPECT_EQ(shortLabel("", longName), std::string(47, 'n'));
  // This host is 54 ASCII bytes, so the 48-byte cut simply keeps its first 48.
  std::string host = std::string(46, 'h') + ".example";
  EXPECT_EQ(shortLabel("https://" + host + "/", "f"), host.substr(0, 48));
}

// Gives the record that many distinct node lines, so the merged node count shows which record won.
app::Sub sub(std::string id, std::string url, std::string label, int nodes) {
  app::Sub s{.ID = std::move(id), .URL = std::move(url), .Label = std::move(label)};
  for (int i = 0; i < nodes; ++i) s.Nodes.push_back("vless://n" + std::to_string(i));
  return s;
}

TEST(Labels, DedupeByIdentity) {
  using Subs = std::vector<app::Sub>;
  struct Want {
    std::string id, url, label;
    size_t nodes;
  };
  struct Case {
    const char* name;
    Subs in;
    std::string active;
    std::vector<Want> want;
  } cases[] = {
      {"more links win at the first place",
       {sub("1", "https://a.example/sub/user/ID1", "", 3), sub("x", "https://z.example", "Z", 1),
        sub("2", "http://b.example:8088/sub/user/id1", "", 5)},
       "",
       {{"2", "http://b.example:8088/sub/user/id1", "", 5}, {"x", "https://z.example", "Z", 1}}},
      {"a tie keeps the first",
       {sub("1", "https://a.example/sub/user/id1", "", 5),
        sub("2", "https://b.example/sub/user/id1", "Дом", 5)},
       "",
       {{"1", "https://a.example/sub/user/id1", "Дом", 5}}},
      {"the active one wins and keeps its id",
       {sub("1", "https://a.example/sub/user/id1", "Первая", 9),
        sub("2", "https://b.example/sub/user/id1", " ", 1)},
       "2",
       {{"2", "https://b.example/sub/user/id1", "Первая", 1}}},
      {"a kept active record takes the active id",
       {sub("1", "https://a.example/sub/user/id1", "", 1),
        sub("2", "https://b.example/sub/user/id1", "B", 9)},
       "1",
       {{"1", "https://a.example/sub/user/id1", "B", 1}}},
      {"a winner without an http URL keeps the kept URL",
       {sub("1", "https://a.example/x", "", 1), sub("2", " HTTPS://A.example/x", "", 4)},
       "",
       {{"2", "https://a.example/x", "", 4}}},
      {"Cyrillic identities fold case",
       {sub("1", "https://a.example/sub/user/Жук", "", 3), sub("2", "https://b.example/sub/user/жук", "", 5)},
       "",
       {{"2", "https://b.example/sub/user/жук", "", 5}}},
      {"Cyrillic URLs without an identity fold case",
       {sub("1", "https://a.example/Подписка", "П", 1), sub("2", "https://a.example/ПОДПИСКА", "", 1)},
       "",
       {{"1", "https://a.example/Подписка", "П", 1}}},
      {"every cased Cyrillic and Latin letter folds, not only Russian ones",
       {sub("1", "https://a.example/sub/user/Ґанок", "", 3),
        sub("2", "https://b.example/sub/user/ґанок", "", 5), sub("3", "https://a.example/Әлем", "", 1),
        sub("4", "https://a.example/әлем", "", 2), sub("5", "https://a.example/sub/user/ŐZ", "", 1),
        sub("6", "https://b.example/sub/user/őz", "", 1)},
       "",
       {{"2", "https://b.example/sub/user/ґанок", "", 5},
        {"4", "https://a.example/әлем", "", 2},
        {"5", "https://a.example/sub/user/ŐZ", "", 1}}},
      {"no URL: by id",
       {sub("1", "", "a", 1), sub("1", " ", "b", 2), sub("3", "", "c", 1)},
       "",
       {{"1", " ", "b", 2}, {"3", "", "c", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subs got = dedupeSubsByIdentity(c.in, c.active);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, c.want[i].id);
      EXPECT_EQ(got[i].URL, c.want[i].url);
      EXPECT_EQ(got[i].Label, c.want[i].label);
      EXPECT_EQ(got[i].Nodes.size(), c.want[i].nodes);
    }
  }
  // One record with no URL, label or nodes is kept, not dropped.
  Subs one = {sub("1", "", "", 0)};
  EXPECT_EQ(dedupeSubsByIdentity(one, "").size(), 1u);
}

}  // namespace
}  // namespace tolvo::subscription
