/*
 * Checks how pasted text is recognised and parsed as a One-Key code, how the memory of the last
 * working origin changes with each success or failure, and the order of origins a One-Key login
 * tries. That memory is held outside any test object, so the tests that touch it reset it before
 * and after.
 */
#include "subscription/one_key_code.h"

#include <gtest/gtest.h>

#include "subscription/one_key_origins.h"

namespace tolvo::subscription {
namespace {

// The cases show the prefix accepted in any case at the start, after a label ending in a colon, or
// mid-sentence when a word follows it; a bare trailing mention, a prefix used as a URL scheme and
// a prefix inside another URL are refused.
TEST(OneKeyCode, LooksLikeTable) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"TOLVO-AB:secret", true},
      {"  tolvo-ab", true},
      {"key: tolvo-ab:secretsecret", true},
      {"my key is TOLVO-AB secret", true},
      {"see TOLVO-AB", false},
      {"tolvo-phantom://abc", false},
      {"TOLVO-AWG://x", false},
      {"https://x/TOLVO-AB:s", false},
      {"hysteria2://TOLVO-AB:s", false},
      {"random words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTolvoOneKey(c.text), c.want) << c.text;
}

// Underscores and repeated dashes fold into single dashes and the id is upper-cased, Cyrillic and
// the ǆ digraph included; a colon or spaces split off the secret, only the first colon counts, and
// trailing words are dropped. A 15-byte secret is refused while 16 bytes pass, and wire() rebuilds
// id:secret.
TEST(OneKeyCode, ParseTable) {
  const std::string sec = "0123456789abcdef";
  struct Case {
    std::string text;
    std::string id, secret, err;
  } cases[] = {
      {"tolvo__ab--_cd:" + sec, "TOLVO-AB-CD", sec, ""},
      {"  TOLVO-AB-CD   " + sec + "  extra", "TOLVO-AB-CD", sec, ""},
      {" TOLVO-AB :  " + sec + " ", "TOLVO-AB", sec, ""},
      {"TOLVO-AB:" + sec.substr(1), "", "", "неверный One-Key"},
      {"TOLV-AB:" + sec, "", "", "неверный One-Key"},
      {"TOLVO-AB", "", "", "нужен формат TOLVO-XXXX-…:secret"},
      {" \n\t ", "", "", "пустой ключ"},
      {"TOLVO-AB:secret:with:colons-long", "TOLVO-AB", "secret:with:colons-long", ""},
      // Upper-cased as text, not only a-z; the secret keeps its case.
      {"tolvo-ключ_ёж:" + sec + "Ж", "TOLVO-КЛЮЧ-ЁЖ", sec + "Ж", ""},
      {"tolvo-ǆ:" + sec, "TOLVO-Ǆ", sec, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseTolvoOneKey(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->keyID, c.id);
    EXPECT_EQ(r->secret, c.secret);
    EXPECT_EQ(r->wire(), c.id + ":" + c.secret);
  }
}

// Each step records one outcome and checks the memory after it. fails counts failures of the
// preferred origin since its last success and oks the current run of successes; a failure of the
// preferred origin resets oks, as step 3 of the second sequence shows, while a failure elsewhere
// leaves both alone.
TEST(OneKeyMemory, PreferredOriginSequences) {
  struct Step {
    bool ok;
    const char* origin;
    const char* preferred;
    int fails, oks;
  };
  const std::vector<std::vector<Step>> sequences = {
      // One success makes an origin preferred; three failures in a row drop it.
      {{true, "X", "X", 0, 1}, {false, "X", "X", 1, 0}, {false, "X", "X", 2, 0}, {false, "X", "", 0, 0}},
      // A failure elsewhere changes nothing; two successes elsewhere in a row take over.
      {{true, "X", "X", 0, 1},
       {false, "Y", "X", 0, 1},
       {false, "X", "X", 1, 0},
       {true, "Y", "X", 1, 1},
       {true, "Y", "Y", 0, 2}},
      // With nothing preferred, a failure counts and a success anywhere wins at once.
      {{false, "X", "", 1, 0}, {true, "Y", "Y", 0, 1}, {true, "Y", "Y", 0, 2}},
  };
  for (size_t i = 0; i < sequences.size(); ++i) {
    resetOneKeyMemory();
    for (size_t j = 0; j < sequences[i].size(); ++j) {
      const Step& s = sequences[i][j];
      s.ok ? noteOneKeyOK(s.origin) : noteOneKeyFail(s.origin);
      OneKeyMemory m = oneKeyMemory();
      EXPECT_EQ(m.preferred, s.preferred) << "sequence " << i << " step " << j;
      EXPECT_EQ(m.fails, s.fails) << "sequence " << i << " step " << j;
      EXPECT_EQ(m.oks, s.oks) << "sequence " << i << " step " << j;
    }
  }
  resetOneKeyMemory();
}

// The built-in list holds https :8444 on the first three panels, plain http on the first panel
// bare and on three panels at :8088, then the domain at :8444 and bare; the fourth panel never
// appears.
TEST(OneKeyOrigins, OrderWithTheBuiltInOriginsAlwaysThere) {
  base::ServiceEndpoints ep;
  ep.domain = "svc.test";
  ep.panels = {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"};
  const std::vector<std::string> builtIn = {
      "https://192.0.2.11:8444",   "https://192.0.2.12:8444", "https://198.51.100.13:8444",
      "http://192.0.2.11",         "http://192.0.2.11:8088",  "http://192.0.2.12:8088",
      "http://198.51.100.13:8088", "https://svc.test:8444",   "https://svc.test"};
  auto then = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  resetOneKeyMemory();
  // A fresh install knows no origin of its own, and still has the service's.
  EXPECT_EQ(oneKeyOrigins(app::State{}, ep), builtIn);

  // Recorded with a trailing slash; it is listed first without it.
  noteOneKeyOK("https://pref.example/");
  app::State st;
  st.LastGoodControlOrigin = " https://last.example// ";
  st.ControlOrigins = {
      "https://pref.example", "ftp://x",         "", "http://plain.example", "HTTPS://caps.example",
      "https://c2.example/",  "https://svc.test"};
  st.Subs = {app::Sub{.URL = "https://first.example/sub/user/a"}};
  // After the preferred origin come the trimmed last good origin, then the stored ones in order
  // without duplicates, the ftp and empty entries or the one with an upper-case scheme, then the
  // built-in list minus its last entry, already listed, and last the origins derived from the
  // first subscription's host.
  EXPECT_EQ(oneKeyOrigins(st, ep),
            then(then({"https://pref.example", "https://last.example", "http://plain.example",
                       "https://c2.example", "https://svc.test"},
                      {builtIn.begin(), builtIn.end() - 1}),
                 {"https://first.example:8444", "https://first.example"}));
  // The last good subscription URL, when there is one, gives the derived origins.
  st.LastGoodSubURL = "https://good.example/sub/user/b";
  // The last good subscription's derived pair comes before the first subscription's.
  const auto withGood = oneKeyOrigins(st, ep);
  EXPECT_EQ(std::vector<std::string>(withGood.end() - 4, withGood.end()),
            (std::vector<std::string>{"https://good.example:8444", "https://good.example",
                                      "https://first.example:8444", "https://first.example"}));
  resetOneKeyMemory();
}

}  // namespace
}  // namespace tolvo::subscription
