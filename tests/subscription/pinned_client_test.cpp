/*
 * Checks the client that reaches the service: which hosts are pinned and which TLS server name
 * each is dialled under, the SPKI pin format, pin checks on the leaf only, and full requests to
 * local test servers reached through a map from host:port to loopback. One server passes only by
 * its pin, one has a certificate from a test CA, one speaks plain HTTP; redirect tests cover each
 * hop's check, refused targets, the https-to-http switch and the ten-hop limit, and local-proxy
 * tests the CONNECT path, which skips pins and checks resolved addresses first.
 */
#include "subscription/pinned_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "kit/connect_proxy.h"
#include "kit/temp_home.h"
#include "kit/test_server.h"
#include "kit/tls_certs.h"

namespace tolvo::subscription {
namespace {

using testkit::CertOptions;
using testkit::TestServer;

// Endpoints for the tests: the domain, www host, four panels and a retired address; the pin list
// is padded with one fixed string up to six entries.
base::ServiceEndpoints testEndpoints(std::vector<std::string> pins) {
  base::ServiceEndpoints ep;
  ep.domain = "svc.test";
  ep.wwwHost = "www.svc.test";
  ep.panels = {"192.0.2.11", "192.0.2.12", "198.51.100.13", "203.0.113.14"};
  ep.retiredPanel = "192.0.2.99";
  ep.pins = std::move(pins);
  while (ep.pins.size() < 6) ep.pins.push_back("sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  return ep;
}

// Sets every proxy variable libcurl reads to a port where nothing listens, for one test.
class DeadProxyEnv {
 public:
  // A request that went through a proxy would fail here, so a success under this guard shows the
  // client connected directly.
  DeadProxyEnv() {
    for (const char* v : kVars) ::setenv(v, "http://127.0.0.1:9", 1);
  }
  ~DeadProxyEnv() {
    for (const char* v : kVars) ::unsetenv(v);
  }

 private:
  static constexpr const char* kVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                          "all_proxy"};
};

void serveOk(TestServer& s, const std::string& path) {
  s.http().Get(path,
               [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
}

// The domain and its subdomains are pinned after trimming and case folding, look-alike names are
// not; panel addresses are not pinned but are dialled under the domain's name, the retired address
// counts as no panel, and other hosts keep their own trimmed, lower-cased name.
TEST(PinnedHosts, NamesAddressesAndServerNames) {
  auto ep = testEndpoints({});
  struct Case {
    const char* host;
    bool pinned, panel;
    const char* serverName;
  } cases[] = {
      {"svc.test", true, false, "svc.test"},
      {" SVC.Test ", true, false, "svc.test"},
      {"www.svc.test", true, false, "www.svc.test"},
      {"a.b.c.svc.test", true, false, "a.b.c.svc.test"},
      {"evilsvc.test", false, false, "evilsvc.test"},
      {"svc.test.evil", false, false, "svc.test.evil"},
      {"", false, false, ""},
      {"192.0.2.12", false, true, "svc.test"},
      {" 203.0.113.14", false, true, "svc.test"},
      {"192.0.2.99", false, false, "192.0.2.99"},  // the retired address is no panel
      {"192.0.2.1", false, false, "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(shouldPinHost(c.host, ep), c.pinned);
    EXPECT_EQ(isPanelControlIP(c.host, ep), c.panel);
    EXPECT_EQ(tlsServerNameForDial(c.host, ep), c.serverName);
  }
}

// The pin is built the way the openssl tool does: the leaf's public key as DER, its SHA-256 digest
// in base64, behind sha256/; 7 prefix characters and 44 base64 ones make 51. Input that is no
// certificate gives an empty string.
TEST(PinnedHosts, SpkiPinAgreesWithTheOpenSSLTool) {
  auto leaf = testkit::selfSignedLeaf({.sans = {"DNS:svc.test"}});
  auto pub = base::runProgram({"openssl", "x509", "-pubkey", "-noout"}, {.input = leaf.certPem});
  ASSERT_TRUE(pub.ok() && pub->exitCode == 0);
  auto der = base::runProgram({"openssl", "pkey", "-pubin", "-outform", "DER"}, {.input = pub->out});
  ASSERT_TRUE(der.ok() && der->exitCode == 0);
  auto digest = base::runProgram({"openssl", "dgst", "-sha256", "-binary"}, {.input = der->out});
  ASSERT_TRUE(digest.ok() && digest->exitCode == 0);
  auto b64 = base::runProgram({"openssl", "base64", "-A"}, {.input = digest->out});
  ASSERT_TRUE(b64.ok() && b64->exitCode == 0);
  std::string pin = spkiSHA256Pin(leaf.certDer);
  EXPECT_EQ(pin, "sha256/" + b64->out);
  EXPECT_EQ(pin.size(), 51u);
  EXPECT_EQ(spkiSHA256Pin("not a certificate"), "");
}

// Only the first certificate of the chain is compared with the pins. An empty chain is reported
// with the trimmed, lower-cased host; an empty host falls back to the handshake's server name; a
// host outside the pinned set passes even with no chain.
TEST(PinnedHosts, VerifyPinnedPeerOnHandshakeStates) {
  auto leaf = testkit::selfSignedLeaf({});
  auto other = testkit::selfSignedLeaf({});
  auto ep = testEndpoints({leaf.pin});
  EXPECT_TRUE(verifyPinnedPeer("svc.test", {"svc.test", {leaf.certDer}}, ep).ok());
  // Only the leaf counts: a pinned key further up the chain does not help.
  auto bad = verifyPinnedPeer("svc.test", {"svc.test", {other.certDer, leaf.certDer}}, ep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "TLS pin: несовпадение для svc.test");
  auto empty = verifyPinnedPeer(" API.SVC.test ", {"x", {}}, ep);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "TLS pin: пустая цепочка для api.svc.test");
  // No host given: the handshake's own server name decides.
  auto byName = verifyPinnedPeer("", {"svc.test", {other.certDer}}, ep);
  ASSERT_FALSE(byName.ok());
  EXPECT_EQ(byName.error().text(), "TLS pin: несовпадение для svc.test");
  EXPECT_TRUE(verifyPinnedPeer("other.test", {"other.test", {}}, ep).ok());
}

// A pinned server whose certificate is self-signed, expired and for another name, a server with a
// certificate of the test CA, and a plain HTTP server, all behind test names.
class PinnedClientTest : public ::testing::Test {
 protected:
  // Servers start after setUpRoutes so subclass routes exist before any request. The connect map
  // sends each test name to a server's loopback, and evilsvc.test goes to the pinned server to
  // show its pin vouches for nothing outside the pinned set.
  void SetUp() override {
    pinned = std::make_unique<TestServer>(pinnedLeaf);
    trusted = std::make_unique<TestServer>(ca.issue({.sans = {"DNS:other.test", "DNS:evilsvc.test"}}));
    plain = std::make_unique<TestServer>();
    for (auto* s : {pinned.get(), trusted.get(), plain.get()}) serveOk(*s, "/ok");
    setUpRoutes();
    pinned->start();
    trusted->start();
    plain->start();
    caFile = home.file("ca.pem");
    ASSERT_TRUE(base::writeFileAtomic(caFile, ca.certPem(), 0600).ok());
    settings.endpoints = testEndpoints({pinnedLeaf.pin});
    settings.caFile = caFile;
    settings.connectMap = {
        {"svc.test:443", pinned->loopback()},     {"a.b.svc.test:443", pinned->loopback()},
        {"192.0.2.12:8444", pinned->loopback()},  {"other.test:443", trusted->loopback()},
        {"evilsvc.test:443", pinned->loopback()}, {"plain.test:80", plain->loopback()},
    };
  }
  virtual void setUpRoutes() {}

  // A new client is built per call, so settings changed within a test apply to the next request;
  // noDowngrade sets refuseHttpsToHttp.
  base::Result<base::HttpResponse> get(const std::string& url, bool noDowngrade = false) {
    base::HttpRequest req;
    req.url = url;
    req.refuseHttpsToHttp = noDowngrade;
    return pinnedHTTPClient(8000, settings)->send(req);
  }

  testkit::TempHome home;
  testkit::TestCA ca;
  // Expired and issued to another name, so only its pin can let a connection through.
  testkit::TlsIdentity pinnedLeaf = testkit::selfSignedLeaf(
      {.sans = {"DNS:wrong.example"}, .commonName = "wrong.example", .expired = true});
  std::unique_ptr<TestServer> pinned, trusted, plain;
  std::string caFile;
  PinnedClientSettings settings;
};

// Both names succeed, and the server sees each URL's own host as server name.
TEST_F(PinnedClientTest, MatchingPinPassesWhateverTheNameAndDates) {
  DeadProxyEnv env;
  for (const char* url : {"https://svc.test/ok", "https://a.b.svc.test/ok"}) {
    auto r = get(url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().text();
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  auto names = pinned->serverNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "svc.test");
  EXPECT_EQ(names[1], "a.b.svc.test");
}

// With another leaf's pin the handshake fails before any request is sent.
TEST_F(PinnedClientTest, PinMismatchFailsNamingTheHost) {
  settings.endpoints = testEndpoints({testkit::selfSignedLeaf({}).pin});
  auto r = get("https://svc.test/ok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "TLS pin: несовпадение для svc.test");
  EXPECT_TRUE(pinned->requests().empty());
}

// The panel address is dialled with svc.test as server name and svc.test:8444 as Host, while the
// response keeps the address URL.
TEST_F(PinnedClientTest, PanelAddressIsReachedUnderTheServiceDomain) {
  auto r = get("https://192.0.2.12:8444/ok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->head.status, 200);
  ASSERT_EQ(pinned->serverNames(), std::vector<std::string>{"svc.test"});
  ASSERT_EQ(pinned->requests().size(), 1u);
  EXPECT_EQ(pinned->requests()[0].host, "svc.test:8444");
  EXPECT_EQ(r->head.url, "https://192.0.2.12:8444/ok");
}

// other.test passes the ordinary check through the test CA.
TEST_F(PinnedClientTest, OtherHostsGetTheOrdinaryCheck) {
  DeadProxyEnv env;
  auto r = get("https://other.test/ok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(trusted->serverNames(), std::vector<std::string>{"other.test"});

  // A pinned key does not vouch for a host outside the pinned set.
  auto evil = get("https://evilsvc.test/ok");
  EXPECT_FALSE(evil.ok());
  EXPECT_TRUE(pinned->requests().empty());

  // Without the test CA the same server is refused.
  settings.caFile = home.file("empty.pem");
  ASSERT_TRUE(base::writeFileAtomic(settings.caFile, testkit::TestCA().certPem(), 0600).ok());
  EXPECT_FALSE(get("https://other.test/ok").ok());
  // The trusted server counts one request, the first call's, not the refused one.
  EXPECT_EQ(trusted->requests().size(), 1u);

  // Plain http needs neither pin nor CA.
  auto http = get("http://plain.test/ok");
  ASSERT_TRUE(http.ok()) << http.error().text();
  EXPECT_EQ(http->body, "ok");
}

// The error names the host:port that has no map entry.
TEST_F(PinnedClientTest, UnmappedHostFailsBeforeAnyDial) {
  auto r = get("https://unmapped.test/ok");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("unmapped.test:443"), std::string::npos);
}

class RedirectTest : public PinnedClientTest {
 protected:
  void setUpRoutes() override {
    // Builds a handler redirecting to where, with 302 unless a code is given.
    auto to = [](std::string where, int code = 302) {
      return
          [where, code](const httplib::Request&, httplib::Response& res) { res.set_redirect(where, code); };
    };
    pinned->http().Get("/cross", to("https://other.test/ok"));
    pinned->http().Get("/relative", to("/ok", 307));
    pinned->http().Get("/to-http", to("http://plain.test/ok"));
    pinned->http().Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(plain->port()) + "/ok");
    });
    // Other spellings of a host the client refuses.
    pinned->http().Get("/to-number", to("http://2130706433/ok"));
    pinned->http().Get("/to-short", to("http://0x7f.1/ok"));
    pinned->http().Get("/to-localhost", to("http://LOCALHOST./ok"));
    pinned->http().Get("/to-ftp", to("ftp://plain.test/ok"));
    pinned->http().Get("/to-rebound", to("http://rebound.test/ok"));
    // /chain/n redirects n times before it serves end, so /chain/10 needs ten hops and /chain/11
    // eleven.
    pinned->http().Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("end", "text/plain");
      else
        res.set_redirect("/chain/" + std::to_string(n - 1));
    });
  }
};

// The cross-host hop is dialled under other.test and checked through the CA, not the first hop's
// pin; a relative Location is resolved against the panel address, dialled again under svc.test.
TEST_F(RedirectTest, EachHopIsDialledAndVerifiedOnItsOwn) {
  auto r = get("https://svc.test/cross");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->head.url, "https://other.test/ok");
  EXPECT_EQ(trusted->count("/ok"), 1);

  // Relative to the panel address, not to the name it was dialled under.
  auto rel = get("https://192.0.2.12:8444/relative");
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  EXPECT_EQ(rel->head.url, "https://192.0.2.12:8444/ok");
  EXPECT_EQ(pinned->serverNames().back(), "svc.test");
}

// The plain server sees no request from any of these hops.
TEST_F(RedirectTest, UnsafeHopsAreRefused) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/to-loopback", "запрещённый host"}, {"/to-number", "запрещённый host"},
      {"/to-short", "запрещённый host"},    {"/to-localhost", "запрещённый host"},
      {"/to-ftp", "только http/https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(std::string("https://svc.test") + c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(plain->requests().empty());
}

// A name whose answer is a loopback address, as a planted DNS record or a rebinding name gives:
// here the dial map sends it through the name localhost.
TEST_F(RedirectTest, NamesThatLeadToRefusedAddressesAreRefusedAtTheDial) {
  TestServer secret;
  serveOk(secret, "/ok");
  secret.start();
  // rebound.test goes through the name localhost to a live server; reached by redirect or
  // directly, it is refused with the address in the message and the server sees nothing.
  settings.connectMap["rebound.test:80"] = "localhost:" + std::to_string(secret.port());
  for (const char* url : {"https://svc.test/to-rebound", "http://rebound.test/ok"}) {
    SCOPED_TRACE(url);
    auto r = get(url);
    ASSERT_FALSE(r.ok()) << r->head.url << " answered " << r->head.status;
    EXPECT_EQ(r.error().text().rfind("запрещённый host: ", 0), 0u) << r.error().text();
  }
  EXPECT_TRUE(secret.requests().empty());
  // The map's own addresses still stand for the world's servers.
  EXPECT_TRUE(get("http://plain.test/ok").ok());
}

// With refuseHttpsToHttp set the hop fails before the plain server is reached; without it the hop
// is followed.
TEST_F(RedirectTest, DowngradeToHttpOnlyWhenTheCallAllowsIt) {
  auto refused = get("https://svc.test/to-http", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "перенаправление с https на http запрещено");
  EXPECT_TRUE(plain->requests().empty());
  auto allowed = get("https://svc.test/to-http");
  ASSERT_TRUE(allowed.ok()) << allowed.error().text();
  EXPECT_EQ(plain->count("/ok"), 1);
}

// Ten hops are followed; the eleventh is refused.
TEST_F(RedirectTest, TenRedirectsAreFollowedNotEleven) {
  auto ten = get("https://svc.test/chain/10");
  ASSERT_TRUE(ten.ok()) << ten.error().text();
  EXPECT_EQ(ten->body, "end");
  auto eleven = get("https://svc.test/chain/11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().text(), "остановлено после 10 перенаправлений");
}

// The local proxy path: the fixed port 10809, a CONNECT tunnel, no pins, the URL's own host.
TEST_F(PinnedClientTest, LocalProxyPathVerifiesTheAddressItselfWithoutPins) {
  TestServer panelByCA(ca.issue({.sans = {"IP:192.0.2.12"}}));
  serveOk(panelByCA, "/ok");
  panelByCA.start();
  testkit::ConnectProxy proxy(base::kHttpProxyPort, {{"192.0.2.12:8444", panelByCA.loopback()},
                                                     {"192.0.2.11:8444", pinned->loopback()},
                                                     {"203.0.113.80:80", plain->loopback()}});
  settings.resolve = [](const std::string& host, int port) {
    return base::resolveHost(host == "plain.test" ? "203.0.113.80" : host, port, SOCK_STREAM, 1000);
  };
  ::setenv("no_proxy", "*", 1);
  // The client is built and used while no_proxy is *, yet the proxy records CONNECT lines, so this
  // path does not follow that variable.
  auto client = pinnedHTTPClientViaLocalProxy(8000, settings);
  auto r = client->get("https://192.0.2.12:8444/ok");
  auto viaPinned = client->get("https://192.0.2.11:8444/ok");
  auto http = client->get("http://plain.test/ok");
  ::unsetenv("no_proxy");

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  // The CA certificate issued for the IP passes, and the Host header is the address itself.
  ASSERT_EQ(panelByCA.requests().size(), 1u);
  EXPECT_EQ(panelByCA.requests()[0].host, "192.0.2.12:8444");
  EXPECT_EQ(panelByCA.serverNames(), std::vector<std::string>{""});  // no server name for an address

  // Its leaf is pinned, but this path does not look at pins.
  EXPECT_FALSE(viaPinned.ok());
  EXPECT_TRUE(pinned->requests().empty());

  // Plain http goes through a tunnel to the checked address too, with the URL's own Host.
  ASSERT_TRUE(http.ok()) << http.error().text();
  EXPECT_EQ(http->body, "ok");
  ASSERT_EQ(plain->requests().size(), 1u);
  EXPECT_EQ(plain->requests()[0].host, "plain.test");
  auto seen = proxy.requests();
  // The proxy log shows CONNECT to the checked addresses, not to the names.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CONNECT 192.0.2.12:8444 HTTP/1.1"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CONNECT 203.0.113.80:80 HTTP/1.1"), seen.end());
}

// What a name resolves to is checked before the proxy hears of it: the proxy would otherwise dial
// the machine itself for a name that answers a loopback address.
TEST_F(PinnedClientTest, LocalProxyPathChecksTheAddressesANameGives) {
  testkit::ConnectProxy proxy(base::kHttpProxyPort, {{"203.0.113.81:80", plain->loopback()}});
  const std::map<std::string, std::vector<std::string>> names = {
      {"vm", {"127.0.0.1"}},
      {"meta.test", {"169.254.169.254"}},
      {"mixed.test", {"127.0.0.2", "203.0.113.81"}},
  };
  // Each name resolves to its listed addresses in order; a failed lookup returns its error.
  settings.resolve = [&names](const std::string& host,
                              int port) -> base::Result<std::vector<base::ResolvedAddress>> {
    std::vector<base::ResolvedAddress> out;
    for (const std::string& a : names.at(host)) {
      auto one = base::resolveHost(a, port, SOCK_STREAM, 1000);
      if (!one) return one.error();
      out.insert(out.end(), one->begin(), one->end());
    }
    return out;
  };
  auto client = pinnedHTTPClientViaLocalProxy(8000, settings);
  // A name whose only address is refused fails with that address in the message, and localhost is
  // refused by name; mixed.test has one refused and one allowed address and goes through.
  struct Case {
    const char* url;
    const char* error;  // empty: the call goes through
  } cases[] = {
      {"http://vm/ok", "запрещённый host: 127.0.0.1"},
      {"http://meta.test/ok", "запрещённый host: 169.254.169.254"},
      {"http://localhost/ok", "запрещённый host"},
      {"http://mixed.test/ok", ""},
  };
  for (const auto& c : cases) {
    auto r = client->get(c.url);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().text(), c.error) << c.url;
    }
  }
  // Only mixed.test's allowed address reached the proxy.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 203.0.113.81:80 HTTP/1.1"});
}

}  // namespace
}  // namespace tolvo::subscription
