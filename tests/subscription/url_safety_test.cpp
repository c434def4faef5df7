#include "subscription/url_safety.h"

#include <gtest/gtest.h>

namespace tolvo::subscription {
namespace {

TEST(UrlSafety, UnsafeFetchHostTable) {
  struct Case {
    const char* host;
    bool unsafe;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"a.b.LOCALHOST", true},
      {"metadata", true},
      {"metadata.google.internal", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"127.0.0.1.", true},
      {"127.1", true},
      {"0x7f.1", true},
      {"2130706433", true},
      {"017700000001", true},
      {"0.0.0.0", true},
      {"0", true},
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"224.0.0.251", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"ff02::fb", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"172.16.0.1", false},
      {"224.0.1.1", false},
      {"8.8.8.8", false},
      {"fec0::1", false},
      {"ff05::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"mylocalhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafeFetchHost(c.host), c.unsafe) << "host: '" << c.host << "'";
}

// The error texts are checked word for word. An empty error string marks a row that must be
// accepted with the given cleaned text.
TEST(UrlSafety, ParseSafeHTTPURLTable) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
    // The cleaned text drops user info and the fragment and lowercases the scheme. It keeps the
    // host's case and any explicit port, and adds no path.
    const char* cleaned;
  } cases[] = {
      {"", "пустой URL", ""},
      {"   ", "пустой URL", ""},
      {"bareword", "некорректный URL", ""},
      {"http://", "некорректный URL", ""},
      {"ftp://files.example/x", "только http/https", ""},
      {"http://localhost:8080/x", "запрещённый host", ""},
      {"http://127.1/x", "запрещённый host", ""},
      {"http://0x7f.1/x", "запрещённый host", ""},
      {"http://2130706433/x", "запрещённый host", ""},
      {"http://%6c%6fcalhost/x", "запрещённый host", ""},
      {"http://[::1]:80/", "запрещённый host", ""},
      {"http://[fe80::1%25eth0]/", "запрещённый host", ""},
      {"http://169.254.169.254/latest/meta-data", "запрещённый host", ""},
      {"http://METADATA.google.internal/", "запрещённый host", ""},
      {" https://u:p@Sub.Example.com:8443/p?q=1#frag ", "", "https://Sub.Example.com:8443/p?q=1"},
      {"HTTP://10.1.2.3/s", "", "http://10.1.2.3/s"},
      // No "/" is made up for a URL without a path.
      {"https://u@pay.example", "", "https://pay.example"},
      {"https://pay.example?from=app#top", "", "https://pay.example?from=app"},
      {"https://pay.example:8443#top", "", "https://pay.example:8443"},
      {"https://pay.example/", "", "https://pay.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parseSafeHTTPURL(c.url);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->text, c.cleaned);
    }
  }
  // The parsed host field is lowercased even though the cleaned text is not. https without a port
  // gets port 443.
  auto r = parseSafeHTTPURL("https://Sub.Example.com/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, "sub.example.com");
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->port, 443);
}

// A cabinet URL is accepted when its host is the service domain, a subdomain of it, or wwwHost. It
// is also accepted when it matches the subscription URL's host, ignoring case and port.
TEST(UrlSafety, CabinetURLTable) {
  base::ServiceEndpoints ep;
  ep.domain = "svc.test";
  ep.wwwHost = "www.svc.test";
  struct Case {
    const char* cabinet;
    const char* subscription;
    const char* want;  // the cleaned URL, or the error
  } cases[] = {
      {"https://user:pw@pay.svc.test/app/cabinet#top", "", "https://pay.svc.test/app/cabinet"},
      {"https://a.b.svc.test/c", "https://elsewhere.example/sub", "https://a.b.svc.test/c"},
      {"https://www.svc.test/c", "", "https://www.svc.test/c"},
      {"https://subs.example/app/cabinet", "https://SUBS.example:8443/sub/abc",
       "https://subs.example/app/cabinet"},
      {"https://subs.example/app/cabinet", "https://other.example/sub",
       "cabinet_url: host не совпадает с подпиской"},
      {"https://subs.example/app/cabinet", "", "cabinet_url: host не совпадает с подпиской"},
      {"https://subs.example/app/cabinet", "not a url", "cabinet_url: host не совпадает с подпиской"},
      {"https://evilsvc.test/c", "", "cabinet_url: host не совпадает с подпиской"},
      {"", "https://subs.example/", "cabinet_url: пустой URL"},
      {"javascript:alert(1)", "", "cabinet_url: некорректный URL"},
      {"http://localhost/app", "http://localhost/sub", "cabinet_url: запрещённый host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cabinet);
    // The subscription URL is only a source for the host. When it is empty or invalid, it simply
    // fails to match, and no error about it comes back.
    auto r = safeCabinetURL(c.cabinet, c.subscription, ep);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tolvo::subscription
