/*
 * Tests fetchSubscriptionOnce, the single-attempt subscription fetch, against the fake service
 * that ServiceFixture provides. Each test sets a reply for a path with fake.setSubscription, calls
 * fetch, then checks the returned SubBundle or error together with the requests the fake recorded.
 * The cases cover header and body parsing, the shape of the outgoing request, how refusal codes
 * become messages and DeviceLimit details, the body size limit, truncated bodies, transport and
 * pin failures, and the local proxy path. A fetch that passes the status checks starts a device
 * registration as a background task, so tests call joinTasks before they inspect it.
 */
#include "subscription/fetch.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "kit/connect_proxy.h"
#include "kit/test_server.h"
#include "service_fixture.h"
#include "subscription/device_limit.h"
#include "subscription/device_registration.h"

namespace tolvo::subscription {
namespace {

using fakes::SubReply;

// Shared by kVless and the bind proof that the fake expects, so the proof is built for the same id
// the link carries.
constexpr const char* kUUID = "11111111-2222-3333-4444-555555555555";
const std::string kVless = std::string("vless://") + kUUID + "@v.example:443?security=tls#V";
const std::string kHy2 = "hy2://pw@h.example:443#H";

class Fetch : public ServiceFixture {
 protected:
  // via defaults to Direct. access is the fixture's member and is read at call time, so a test can
  // edit access.pinned first and the next fetch follows the change.
  base::Result<SubBundle> fetch(const std::string& url, SubTransport via = SubTransport::Direct) {
    return fetchSubscriptionOnce(url, via, access);
  }
};

TEST_F(Fetch, EndToEndOverPinnedTLS) {
  const std::string body =
      "#profile-title: ignored when the header has one\n" + kVless + "\n" + kHy2 +
      "\n#tolvo-sub-mirror: https://m1.example/sub/user/Abc\n#TOLVO-MIRROR: HTTPS://caps.example/x"
      "\n#tolvo-mirror: https://m2.example/sub/user/Abc\n#tolvo-site-mirror: https://site.example///"
      "\nunknown line\n";
  // The body goes out base64-encoded and is decoded before parsing. Its own #profile-title line
  // loses to the base64-prefixed profile-title header.
  SubReply reply{.body = base::base64Encode(body)};
  reply.headers = {
      {"subscription-userinfo", "upload=100; download=200; total=900; expire=1700100000"},
      {"subscription-status", "  Paused "},
      {"profile-title", "base64:" + base::base64Encode("Семья")},
      {"x-tolvo-mirrors", "https://m2.example/sub/user/Abc, ftp://no, https://m0.example/sub/user/Abc"},
      {"x-tolvo-site", "https://site0.example"}};
  fake.setSubscription("/sub/user/Abc", reply);
  fake.expectDeviceProof("Abc", deviceBindProof("Abc", kUUID, deviceID()));

  const std::string url = "https://svc.test/sub/user/Abc?b=2&_=5&a=x+y";
  auto b = fetch(url);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, (std::vector<std::string>{kVless, kHy2}));
  EXPECT_EQ(b->Title, "Семья");
  EXPECT_EQ(b->ExpireAt, 1700100000);
  // Used traffic is upload plus download: 100 + 200 = 300.
  EXPECT_EQ(b->UsedBytes, 300);
  EXPECT_EQ(b->TotalBytes, 900);
  // FetchedURL keeps the URL as given, not the cache-busted form that was actually requested.
  EXPECT_EQ(b->FetchedURL, url);
  // The header value "  Paused " is trimmed and lowercased.
  EXPECT_EQ(b->Status, "paused");
  EXPECT_EQ(b->Mirrors,
            (std::vector<std::string>{"https://m2.example/sub/user/Abc", "https://m0.example/sub/user/Abc",
                                      "https://m1.example/sub/user/Abc"}));
  EXPECT_EQ(b->Sites, (std::vector<std::string>{"https://site0.example", "https://site.example"}));

  auto reqs = fake.requestsTo("/sub/user/Abc");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.endpoint, "svc.test:443");
  EXPECT_EQ(r.serverName, "svc.test");
  // The "+" in a=x+y reaches the server unchanged.
  EXPECT_EQ(r.query, "_=1700000000123&a=x+y&b=2");  // the buster replaces "_", keys sorted
  EXPECT_EQ(r.userAgent, "TOLVO-VPN-Desktop/2.5.115");
  EXPECT_EQ(r.deviceID, deviceID());
  EXPECT_EQ(r.headers.at("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.at("Pragma"), "no-cache");

  // The registration went to the origin that answered, with a proof the server accepted.
  joinTasks();
  // Counted only after joinTasks, because the registration runs in the background after the fetch
  // returns.
  auto reg = fake.requestsTo("/pay/device/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].endpoint, "svc.test:443");
  EXPECT_EQ(reg[0].status, 200);
  EXPECT_EQ(deviceNote(), "Устройства: 1/3");
}

// For panel IP addresses the TCP endpoint keeps the IP and its port, with 80 as the http default.
// The Host header, and the SNI for https, carry the service name instead.
TEST_F(Fetch, PanelAddressesAnswerUnderTheServiceName) {
  fake.setSubscription("/sub/user/p", SubReply{.body = kVless});
  fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
  for (const char* url : {"http://192.0.2.12:8088/sub/user/p", "http://192.0.2.11/sub/user/p",
                          "https://198.51.100.13:8444/sub/user/p"}) {
    auto b = fetch(url);
    ASSERT_TRUE(b.ok()) << url << ": " << b.error().text();
  }
  auto reqs = fake.requestsTo("/sub/user/p");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].endpoint, "192.0.2.12:8088");
  EXPECT_EQ(reqs[1].endpoint, "192.0.2.11:80");
  EXPECT_EQ(reqs[2].endpoint, "198.51.100.13:8444");
  EXPECT_EQ(reqs[2].serverName, "svc.test");
  for (const auto& r : reqs) EXPECT_EQ(r.host, "svc.test") << r.endpoint;
}

// Every case reuses one path and overwrites its reply. device_limit, device_required and
// device_not_bound become DeviceLimit errors with the code trimmed. A cabinet link survives only
// if it is http(s), not loopback and not on a foreign host, and it loses its credentials and
// fragment. With no link given, the cabinet is built from the subscription host. Codes are matched
// case-sensitively.
TEST_F(Fetch, RefusalTable) {
  const std::string foreign = "https://sub.other.test/sub/user/R1";
  struct Case {
    const char* name;
    SubReply reply;
    std::string url;
    bool deviceLimit;
    std::string text, code, cabinet;
  } cases[] = {
      {"device_limit, nothing else: the subscription host's cabinet", SubReply::refusal("device_limit"),
       foreign, true, "Лимит устройств / HWID — отвяжите слот в боте или кабинете и повторите",
       "device_limit", "http://sub.other.test/app/cabinet"},
      {"device_required with message and a service cabinet",
       SubReply::refusal(" device_required ", " Свободных слотов нет ",
                         "https://u:p@cab.svc.test/app/cabinet#x"),
       foreign, true, "Свободных слотов нет", "device_required", "https://cab.svc.test/app/cabinet"},
      {"device_not_bound with a foreign cabinet: dropped",
       SubReply::refusal("device_not_bound", "", "https://evil.example/app/cabinet"), foreign, true,
       "Лимит устройств / HWID — отвяжите слот в боте или кабинете и повторите", "device_not_bound", ""},
      {"a cabinet that is no http(s) link: dropped",
       SubReply::refusal("device_limit", "", "javascript:alert(1)"), foreign, true,
       "Лимит устройств / HWID — отвяжите слот в боте или кабинете и повторите", "device_limit", ""},
      {"a loopback cabinet: dropped", SubReply::refusal("device_limit", "", "http://127.0.0.1/app/cabinet"),
       foreign, true, "Лимит устройств / HWID — отвяжите слот в боте или кабинете и повторите",
       "device_limit", ""},
      {"paused", SubReply::refusal("paused"), foreign, false, "Доступ приостановлен администратором"},
      {"paused with text", SubReply::refusal("paused", "На паузе"), foreign, false, "На паузе"},
      {"trashed", SubReply::refusal("trashed"), foreign, false, "Пользователь находится в корзине"},
      {"device_no_account", SubReply::refusal("device_no_account"), foreign, false,
       "Устройство не найдено на основном сервере"},
      {"unknown code", SubReply::refusal("whatever"), foreign, false, "доступ запрещён (HTTP 403)"},
      {"code in other case is unknown", SubReply::refusal("DEVICE_LIMIT"), foreign, false,
       "доступ запрещён (HTTP 403)"},
      {"not JSON", SubReply{.status = 403, .body = "<html>Forbidden</html>"}, foreign, false,
       "доступ запрещён (HTTP 403)"},
      {"other status", SubReply{.status = 502, .body = kVless}, foreign, false,
       "ошибка HTTP 502 при загрузке подписки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setSubscription("/sub/user/R1", c.reply);
    auto b = fetch(c.url);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), c.text);
    const DeviceLimit* d = findDeviceLimit(b.error());
    // The attached DeviceLimit detail and the error kind must agree in every case.
    ASSERT_EQ(d != nullptr, c.deviceLimit);
    EXPECT_EQ(b.error().is(base::ErrorKind::DeviceLimit), c.deviceLimit);
    if (d) {
      EXPECT_EQ(d->Code, c.code);
      EXPECT_EQ(d->CabinetURL, c.cabinet);
    }
  }
  // A refused fetch registers nothing.
  EXPECT_EQ(tasks.started(), 0);
}

// Wrapping prefixes the text at each level, yet findDeviceLimit still finds the inner detail.
// Without Msg the default text differs from the one the fetch refusals produce; a Msg is trimmed
// and replaces it.
TEST(DeviceLimitError, FoundThroughWrappedErrors) {
  base::Error e = base::Error::wrap(
      "добавление", base::Error::wrap("загрузка", deviceLimitError({.Code = "device_limit"})));
  EXPECT_EQ(e.text(), "добавление: загрузка: Лимит устройств TOLVO — отвяжите слот в кабинете");
  const DeviceLimit* d = findDeviceLimit(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, "device_limit");
  EXPECT_EQ(findDeviceLimit(base::Error("прочее")), nullptr);
  EXPECT_EQ(deviceLimitError({.Msg = "  свой текст "}).text(), "свой текст");
}

TEST_F(Fetch, BodyLimitIsFourMebibytes) {
  // Builds a body of exactly n bytes: the hy2 line followed by '#' padding. n must be at least
  // kHy2.size() + 1, since the size_t subtraction would wrap otherwise.
  auto bodyOf = [](size_t n) {
    std::string b = kHy2 + "\n";
    b += std::string(n - b.size(), '#');
    return b;
  };
  fake.setSubscription("/sub/user/big", SubReply{.body = bodyOf(kSubBodyLimit)});
  // Exactly kSubBodyLimit bytes is accepted; one byte more is rejected.
  auto ok = fetch("https://svc.test/sub/user/big");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->URIs, std::vector<std::string>{kHy2});

  fake.setSubscription("/sub/user/big", SubReply{.body = bodyOf(kSubBodyLimit + 1)});
  auto over = fetch("https://svc.test/sub/user/big");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "ответ подписки слишком большой");
}

TEST_F(Fetch, BodyCutShortUsesWhatArrived) {
  const std::string body = kVless + "\n" + kHy2 + "\n";
  // The cut falls just after the first newline, so only the complete vless line is parsed and the
  // hy2 link never arrives.
  fake.setSubscription("/sub/user/cut", SubReply{.body = body, .cutAfter = kVless.size() + 1});
  auto b = fetch("https://svc.test/sub/user/cut");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kVless});

  // The head arrived but no byte of the body: an empty answer, not a transport error.
  fake.setSubscription("/sub/user/cut", SubReply{.body = body, .cutAfter = 0});
  auto empty = fetch("https://svc.test/sub/user/cut");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "в ответе нет серверов (vless/hy2/awg/phantom)");
  joinTasks();
  EXPECT_EQ(tasks.started(), 2);  // both passed the status checks, so both started a registration
}

TEST_F(Fetch, FailuresBeforeTheHeadAreTransportErrors) {
  // The name is mapped to a loopback port with no listener, so the connect fails before any TLS.
  // The substring "onnect" matches both "connect" and "Connect".
  access.pinned.connectMap["down.test:443"] = "127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort());
  auto b = fetch("https://down.test/sub/user/x");
  ASSERT_FALSE(b.ok());
  EXPECT_FALSE(b.error().is(base::ErrorKind::DeviceLimit));
  EXPECT_NE(b.error().text().find("onnect"), std::string::npos) << b.error().text();

  // A pin the service does not hold fails the handshake before anything is sent.
  access.pinned.endpoints.pins = {testkit::selfSignedLeaf({}).pin};
  auto pinned = fetch("https://svc.test/sub/user/x");
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().text(), "TLS pin: несовпадение для svc.test");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Fetch, BodiesWithoutLinksAndTitlesFromTheBody) {
  // Base64 of text without links is taken as it is: no links, but the registration still starts.
  fake.setSubscription("/sub/user/t", SubReply{.body = base::base64Encode("just words\nno servers")});
  auto none = fetch("https://svc.test/sub/user/t");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "в ответе нет серверов (vless/hy2/awg/phantom)");

  // Without the header, a plain body's title line gives the title and is not a link.
  fake.setSubscription("/sub/user/t",
                       SubReply{.body = "#profile-title: base64:" + base::base64Encode("Дом") + "\n" + kHy2});
  auto plain = fetch("https://svc.test/sub/user/t");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->Title, "Дом");
  EXPECT_EQ(plain->URIs, std::vector<std::string>{kHy2});

  // A title line inside a base64 body is dropped while decoding: no title at all.
  fake.setSubscription("/sub/user/t",
                       SubReply{.body = base::base64Encode("#profile-title: Скрыто\n" + kHy2)});
  auto hidden = fetch("https://svc.test/sub/user/t");
  ASSERT_TRUE(hidden.ok()) << hidden.error().text();
  EXPECT_EQ(hidden->Title, "");
  EXPECT_EQ(hidden->URIs, std::vector<std::string>{kHy2});
}

TEST_F(Fetch, ThroughTheLocalProxy) {
  // The tunnel's local proxy: https via CONNECT, checked against the trust roots for the URL's host.
  testkit::ConnectProxy proxy(base::kHttpProxyPort, fake.proxyMap());
  fake.setSubscription("/sub/user/px", SubReply{.body = kHy2});
  auto b = fetch("https://sub.other.test/sub/user/px", SubTransport::LocalProxy);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->URIs, std::vector<std::string>{kHy2});
  auto reqs = fake.requestsTo("/sub/user/px");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].endpoint, "sub.other.test:443");
  EXPECT_EQ(reqs[0].serverName, "sub.other.test");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The proxy is given the address the client resolved and checked, never the name.
  EXPECT_NE(seen[0].find("CONNECT 203.0.113.203:443"), std::string::npos) << seen[0];
}

// withCacheBuster drops the fragment, replaces any "_" value with the given number and sorts the
// keys. Input that does not parse comes back unchanged. A space is escaped as %20 in the path and
// as "+" in the query.
TEST(CacheBuster, SetsUnderscoreAndSortsKeys) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://a.example/sub/x", "https://a.example/sub/x?_=42"},
      {"https://a.example/s?z=1&_=old&a=%2F#frag", "https://a.example/s?_=42&a=%2F&z=1"},
      {"not a url", "not a url"},
      // a space parses, so the rebuilt URL carries it escaped
      {"https://a.example/my sub/x", "https://a.example/my%20sub/x?_=42"},
      {"https://a.example/s?name=a b", "https://a.example/s?_=42&name=a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(withCacheBuster(c.url, 42), c.want) << c.url;
}

}  // namespace
}  // namespace tolvo::subscription
