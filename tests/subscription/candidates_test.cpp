/*
 * Checks how one subscription URL grows into an ordered list of fetch addresses, and how such
 * lists split by scheme. subURLCandidates runs on a table of URLs with the panels from
 * endpoints(). splitSubFetchCandidates runs on a mixed list and on one full candidate list.
 * subFetchCandidates runs on an app::State whose remembered URLs may join the list. Whole vectors
 * are compared, so order, trimming and repeats all count.
 */
#include <gtest/gtest.h>

#include "fakes/fake_service.h"
#include "subscription/sub_candidates.h"

namespace tolvo::subscription {
namespace {

using List = std::vector<std::string>;

// Panel addresses 1 to 3 of the stand-in's endpoints.
base::ServiceEndpoints endpoints() {
  base::ServiceEndpoints ep;
  ep.domain = "svc.test";
  // No expected list in this file names the fourth address, so only the first three panels give
  // forms.
  ep.panels = {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"};
  return ep;
}

// The URL comes first, trimmed. A path under /sub then adds three forms for each panel other than
// the URL's own host: https on 8444, plain http and http on 8088. The URL's host then adds
// whichever of its http forms on 8088 and on the default port it is not already. An https URL on
// 8444 outside /sub adds nothing.
TEST(SubURLCandidates, Table) {
  // Panel forms keep the path and query but drop the fragment, so "#frag" survives only in the
  // first entry.
  const std::string p = "/sub/user/Abc?x=1";
  struct Case {
    const char* url;
    List want;
  } cases[] = {
      {"https://sub.example/sub/user/Abc?x=1#frag",
       {"https://sub.example/sub/user/Abc?x=1#frag", "https://192.0.2.11:8444" + p, "http://192.0.2.11" + p,
        "http://192.0.2.11:8088" + p, "https://192.0.2.12:8444" + p, "http://192.0.2.12" + p,
        "http://192.0.2.12:8088" + p, "https://198.51.100.13:8444" + p, "http://198.51.100.13" + p,
        "http://198.51.100.13:8088" + p, "http://sub.example:8088" + p, "http://sub.example" + p}},
      // The panel's own forms are left out; user information never travels.
      {"https://u:pw@192.0.2.12:443/sub/user/Abc?x=1",
       {"https://u:pw@192.0.2.12:443/sub/user/Abc?x=1", "https://192.0.2.11:8444" + p,
        "http://192.0.2.11" + p, "http://192.0.2.11:8088" + p, "https://198.51.100.13:8444" + p,
        "http://198.51.100.13" + p, "http://198.51.100.13:8088" + p, "http://192.0.2.12:8088" + p,
        "http://192.0.2.12" + p}},
      {"http://h.example:8088/plain", {"http://h.example:8088/plain", "http://h.example/plain"}},
      {"http://h.example/plain", {"http://h.example/plain", "http://h.example:8088/plain"}},
      {"HTTP://h.example", {"HTTP://h.example", "http://h.example:8088/"}},
      // The host forms keep the host as written, the panel test ignores its case.
      {"HTTPS://Sub.Example/plain",
       {"HTTPS://Sub.Example/plain", "http://Sub.Example:8088/plain", "http://Sub.Example/plain"}},
      {"http://Sub.Example:8088/sub/x",
       {"http://Sub.Example:8088/sub/x", "https://192.0.2.11:8444/sub/x", "http://192.0.2.11/sub/x",
        "http://192.0.2.11:8088/sub/x", "https://192.0.2.12:8444/sub/x", "http://192.0.2.12/sub/x",
        "http://192.0.2.12:8088/sub/x", "https://198.51.100.13:8444/sub/x", "http://198.51.100.13/sub/x",
        "http://198.51.100.13:8088/sub/x", "http://Sub.Example/sub/x"}},
      {"https://h.example:8444/plain", {"https://h.example:8444/plain"}},
      {"https://[2001:db8::1]/x",
       {"https://[2001:db8::1]/x", "http://[2001:db8::1]:8088/x", "http://[2001:db8::1]/x"}},
      {"  not a url  ", {"not a url"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(subURLCandidates(c.url, endpoints()), c.want);
  }
}

TEST(SplitSubFetchCandidates, HttpsFirstBothInOrder) {
  // Entries are trimmed and blank ones dropped. The https test ignores case, and ftp goes to other
  // just like http. Both sides keep the input order.
  auto s = splitSubFetchCandidates({" HTTPS://a/1 ", "http://b/2", "", "  ", "https://c/3", "ftp://d/4"});
  EXPECT_EQ(s.https, (List{"HTTPS://a/1", "https://c/3"}));
  EXPECT_EQ(s.other, (List{"http://b/2", "ftp://d/4"}));

  // The whole list of an https URL on the default port: the URL and the three 8444 forms first.
  auto all = splitSubFetchCandidates(subURLCandidates("https://sub.example/sub/user/Abc", endpoints()));
  EXPECT_EQ(all.https,
            (List{"https://sub.example/sub/user/Abc", "https://192.0.2.11:8444/sub/user/Abc",
                  "https://192.0.2.12:8444/sub/user/Abc", "https://198.51.100.13:8444/sub/user/Abc"}));
  // Eight entries: two http forms for each of the three panels, then the host's own two, which
  // come last.
  EXPECT_EQ(all.other.size(), 8u);
  EXPECT_EQ(all.other.front(), "http://192.0.2.11/sub/user/Abc");
  EXPECT_EQ(all.other.back(), "http://sub.example/sub/user/Abc");
}

// A remembered URL joins only when its segment after user/ matches, compared without case, so the
// last good URL ending in ABC counts. A different segment, loopback and link-local hosts, an empty
// host, a non-URL and a repeat of the last good URL are all left out.
TEST(SubFetchCandidates, RememberedMirrorsOfTheSameSubscriptionOnly) {
  app::State st;
  st.LastGoodSubURL = "https://last.example:8444/x/user/ABC";
  st.SubMirrors = {"https://m1.example:8444/x/user/abc",
                   " https://m2.example:9/x/user/other ",
                   "https://127.0.0.1:8444/x/user/abc",
                   "https://last.example:8444/x/user/ABC",
                   "no url user/abc",
                   "https://:8444/x/user/abc",
                   "https://169.254.169.254:8444/x/user/abc"};
  auto list = subFetchCandidates("https://h.example:8444/x/user/Abc", st, endpoints());
  EXPECT_EQ(list, (List{"https://h.example:8444/x/user/Abc", "https://last.example:8444/x/user/ABC",
                        "https://m1.example:8444/x/user/abc"}));
}

}  // namespace
}  // namespace tolvo::subscription
