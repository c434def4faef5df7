/*
 * Checks the control origins (scheme, host and optional port) derived from a subscription URL and
 * the saved state. Each result is expected to open with the nine entries of kBuiltin. added()
 * strips that prefix, so each case compares only what the URL and the state add, and an origin
 * already listed is not added again. replaceRetiredPanel and originFromSubURL are tested on their
 * own at the end.
 */
#include "subscription/control_origins.h"

#include <gtest/gtest.h>

#include "fakes/fake_service.h"

namespace tolvo::subscription {
namespace {

// The stand-in's endpoints: panels 192.0.2.11, 192.0.2.12, 198.51.100.13, domain svc.test,
// retired panel 192.0.2.99.
base::ServiceEndpoints ep() {
  base::ServiceEndpoints e;
  e.domain = "svc.test";
  e.wwwHost = "www.svc.test";
  e.panels = {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"};
  e.retiredPanel = "192.0.2.99";
  return e;
}

// Only panel 1 has a default-port http form here, and the fourth panel set in ep() appears nowhere
// in the list.
const std::vector<std::string> kBuiltin = {
    "https://192.0.2.11:8444",   "https://192.0.2.12:8444", "https://198.51.100.13:8444",
    "http://192.0.2.11",         "http://192.0.2.11:8088",  "http://192.0.2.12:8088",
    "http://198.51.100.13:8088", "https://svc.test:8444",   "https://svc.test"};

std::vector<std::string> added(const std::vector<std::string>& got) {
  EXPECT_GE(got.size(), kBuiltin.size());
  EXPECT_TRUE(std::equal(kBuiltin.begin(), kBuiltin.end(), got.begin()));
  // min keeps the iterator inside got when got is shorter than the prefix, which happens only
  // after the two checks above have already failed.
  return {got.begin() + std::min(got.size(), kBuiltin.size()), got.end()};
}

// A named host gives https on 8444 and on the default port, lower-cased, whatever the URL's
// scheme. When the URL is https on another port, its own origin is added too, with the host as
// written. A panel adds only the forms missing from kBuiltin, and the retired panel counts as
// panel 3. Loopback, link-local and scheme-less input add nothing.
TEST(ControlOrigins, DerivedFromOneURL) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"panel 2 over https 8444 adds only its http form",
       "https://192.0.2.12:8444/sub/user/a",
       {"http://192.0.2.12"}},
      {"domain over https",
       "https://vpn.example.org/sub/user/abc",
       {"https://vpn.example.org:8444", "https://vpn.example.org"}},
      {"domain over plain http: https forms, never the http origin",
       "http://vpn.example.org:8080/s",
       {"https://vpn.example.org:8444", "https://vpn.example.org"}},
      {"domain over https on another port keeps that origin, its host as written",
       "https://Vpn.Example.org:9443/s",
       {"https://vpn.example.org:8444", "https://vpn.example.org", "https://Vpn.Example.org:9443"}},
      {"foreign IP literal: no name form",
       "https://203.0.113.50/s",
       {"https://203.0.113.50:8444", "https://203.0.113.50"}},
      {"retired panel becomes panel 3", "https://192.0.2.99:8444/sub/user/x", {"http://198.51.100.13"}},
      {"retired panel over http becomes panel 3", " http://192.0.2.99/sub ", {"http://198.51.100.13"}},
      {"a host that merely contains the retired address is left whole",
       "https://192.0.2.991.example/s",
       {"https://192.0.2.991.example:8444", "https://192.0.2.991.example"}},
      {"loopback name gives nothing", "http://localhost:8080/sub", {}},
      {"loopback address gives nothing", "https://127.0.0.1:9000/sub", {}},
      {"IPv6 loopback gives nothing", "https://[::1]:9000/sub", {}},
      {"link-local metadata address gives nothing", "http://169.254.169.254/latest", {}},
      {"not a URL", "vpn.example.org/sub", {}},
      {"other scheme",
       "ftp://vpn.example.org/sub",
       {"https://vpn.example.org:8444", "https://vpn.example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh State per case keeps remembered URLs from adding origins.
    app::State st;
    EXPECT_EQ(added(controlOrigins(c.url, st, ep())), c.after);
  }
}

// Sources are read in this order: last good URL, mirrors, the given URL, then subscriptions. The
// second mirror and the first subscription add nothing new because their origins are already
// listed.
TEST(ControlOrigins, SourcesInOrderWithoutRepeats) {
  app::State st;
  st.LastGoodSubURL = "https://last.example/sub/user/a";
  st.SubMirrors = {"https://mirror.example/sub/user/a", "https://last.example/other"};
  st.Subs = {{.ID = "1", .URL = "http://192.0.2.11/sub/user/a"},
             {.ID = "2", .URL = "https://sub2.example/x"}};
  EXPECT_EQ(added(controlOrigins("https://given.example/s", st, ep())),
            (std::vector<std::string>{"https://last.example:8444", "https://last.example",
                                      "https://mirror.example:8444", "https://mirror.example",
                                      "https://given.example:8444", "https://given.example",
                                      "https://sub2.example:8444", "https://sub2.example"}));
}

// Only a host equal to the retired address is rewritten, and the port and user information are
// kept. The same text in a query, in a path or inside a longer host stays as it is.
TEST(ControlOrigins, RetiredPanelIsReplacedOnlyAsTheWholeHost) {
  const auto e = ep();
  EXPECT_EQ(replaceRetiredPanel("https://192.0.2.99:8444/x?h=192.0.2.99", e),
            "https://198.51.100.13:8444/x?h=192.0.2.99");
  EXPECT_EQ(replaceRetiredPanel("http://u:p@192.0.2.99/x", e), "http://u:p@198.51.100.13/x");
  EXPECT_EQ(replaceRetiredPanel("https://10.192.0.2.99/x", e), "https://10.192.0.2.99/x");
  EXPECT_EQ(replaceRetiredPanel("https://192.0.2.9/x/192.0.2.99", e), "https://192.0.2.9/x/192.0.2.99");
}

// Input is trimmed, and the path, query and fragment are dropped. An explicit port is kept even
// when it is the default, and text without a scheme gives an empty string.
TEST(ControlOrigins, OriginOfASubscriptionURL) {
  // Only the scheme is lower-cased: the host stays as it was written.
  EXPECT_EQ(originFromSubURL("  HTTPS://Sub.Example:8443/a/b?c#d "), "https://Sub.Example:8443");
  EXPECT_EQ(originFromSubURL("http://[2001:db8::1]:80/x"), "http://[2001:db8::1]:80");
  EXPECT_EQ(originFromSubURL("no scheme"), "");
  EXPECT_EQ(originFromSubURL(""), "");
}

}  // namespace
}  // namespace tolvo::subscription
