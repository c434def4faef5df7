#include "links/phantom.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>

#include "base/base64.h"
#include "base/resolve.h"
#include "kit/dns_blackhole.h"
#include "links/share_link.h"

namespace tolvo::links {
namespace {

std::string phantomLink(const std::string& json, const std::string& label = "",
                        const std::string& prefix = "", base::B64 variant = base::B64::RawUrl) {
  std::string link = "tolvo-phantom://" + prefix + base::base64Encode(json, variant);
  if (!label.empty()) link += "#" + label;
  return link;
}

// A UDP socket on loopback that the probes aim at.
class UdpSink {
 public:
  // port 0 takes a free port.
  explicit UdpSink(int family = AF_INET, int port = 0) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~UdpSink() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // The next datagram within the deadline, or nothing.
  std::optional<std::string> receive(int ms = 2000) {
    pollfd p{.fd = fd_, .events = POLLIN};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    char buf[64];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const std::string kReality = "vless://id@r.example:443?type=tcp&security=reality#R";
const std::string kCdn = "vless://id@c.example:443?type=xhttp&security=tls#CDN";

TEST(ParsePhantom, Table) {
  struct Case {
    std::string link;
    std::vector<std::string> order;
    std::string label;
    int64_t v;
  };
  const std::string uris3 =
      R"("uris":{"hy2":"hy2://u:p@h","cdn_direct":")" + kCdn + R"(","reality":")" + kReality + R"("})";
  const Case cases[] = {
      {phantomLink(R"({"v":2,"order":["reality","hy2"],)" + uris3 + "}", "My%20Bundle"),
       {"reality", "hy2"},
       "My Bundle",
       2},
      // no order: the default one, filtered by what is present
      {phantomLink(R"({"uris":{"reality":"x","hy2":"y"}})"), {"hy2", "reality"}, "Phantom", 1},
      {phantomLink(R"({"order":["nope"],"uris":{"cdn_direct":"x"}})"), {"cdn_direct"}, "Phantom", 1},
      {phantomLink(
           R"({"v":0,"order":[" reality ","reality","","extra"],"uris":{" reality ":" x ","extra":"y"}})"),
       {"reality", "extra"},
       "Phantom",
       1},
      {phantomLink(R"({"v":-3,"order":["a"],"uris":{"a":"x","b":"  ","":"z"}})"), {"a"}, "Phantom", 1},
      // base64 variants, the blob cut at "/", labels
      {phantomLink(R"({"order":["a"],"uris":{"a":"x"}})", "", "", base::B64::Url), {"a"}, "Phantom", 1},
      {phantomLink(R"({"order":["a"],"uris":{"a":"x"}})", "+Lbl+", "sub.example/"), {"a"}, "Lbl", 1},
      {" TOLVO-PHANTOM://" + base::base64Encode(R"({"order":["a"],"uris":{"a":"x"}})", base::B64::RawUrl) +
           " #%zz\r\n",
       {"a"},
       "Phantom",
       1},
      {phantomLink(R"({"order":["a"],"uris":{"a":"x"},"extra":[1,2],"v":null})"), {"a"}, "Phantom", 1},
      {phantomLink(R"({"v":7,"order":["a"],"uris":{"a":"x"}})"), {"a"}, "Phantom", 7},
  };
  for (const auto& c : cases) {
    auto r = parsePhantom(c.link);
    ASSERT_TRUE(r) << c.link << ": " << r.error().text();
    EXPECT_EQ(r->bundle.Order, c.order) << c.link;
    EXPECT_EQ(r->label, c.label) << c.link;
    EXPECT_EQ(r->bundle.V, c.v) << c.link;
  }
  auto cleaned = parsePhantom(phantomLink(R"({"order":["a"],"uris":{" a ":" x ","b":""}})"));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->bundle.URIs, (std::map<std::string, std::string>{{"a", "x"}}));
}

TEST(ParsePhantom, Errors) {
  struct Case {
    std::string link;
    std::string error;
  };
  const Case cases[] = {
      {"vless://id@h", "нужен tolvo-phantom://"},
      {"tolvo-phantom://abcde", "phantom blob: недопустимые данные base64"},  // 1 modulo 4
      {"tolvo-phantom://ab+c", "phantom blob: недопустимые данные base64"},   // standard alphabet
      {phantomLink("not json"), "phantom json: неверный JSON"},
      {phantomLink("[1]"), "phantom json: ожидался объект"},
      {phantomLink(R"({"v":"2","uris":{"a":"x"}})"), "phantom json: v: ожидалось целое число"},
      {phantomLink(R"({"v":1.5,"uris":{"a":"x"}})"), "phantom json: v: ожидалось целое число"},
      {phantomLink(R"({"v":9223372036854775808,"uris":{"a":"x"}})"),
       "phantom json: v: ожидалось целое число"},
      {phantomLink(R"({"order":"a","uris":{"a":"x"}})"), "phantom json: order: ожидался список"},
      {phantomLink(R"({"uris":{"a":1}})"), "phantom json: uris: ожидалась строка"},
      {phantomLink(R"({"uris":{}})"), "phantom: пустой набор транспортов"},
      {phantomLink(R"({"order":["a"],"uris":{"b":"x"}})"), "phantom: пустой набор транспортов"},
      {phantomLink("null"), "phantom: пустой набор транспортов"},
  };
  for (const auto& c : cases) {
    auto r = parsePhantom(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().text(), c.error) << c.link;
  }
}

TEST(PhantomToNode, FirstParsingLayerGivesTheAddress) {
  std::string link = phantomLink(
      R"({"order":["hy2","reality"],"uris":{"hy2":"hy2://broken","reality":")" + kReality + R"("}})", "Box");
  auto n = parseEndpoint("  " + link + "\n");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->UUID, "phantom");
  EXPECT_EQ(n->Host, "r.example");
  EXPECT_EQ(n->Port, 443);
  EXPECT_EQ(n->Name, "Box");
  EXPECT_EQ(n->Raw, link);
  EXPECT_EQ(n->Q, (std::map<std::string, std::string>{
                      {"type", "phantom"}, {"security", "phantom"}, {"layers", "hy2,reality"}}));
  EXPECT_EQ(nodeTransport(*n), "phantom");

  auto none = phantomToNode(phantomLink(R"({"order":["a"],"uris":{"a":"nonsense"}})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Host, "");
  EXPECT_EQ(none->Port, 443);
}

TEST(PickPhantomDial, Table) {
  UdpSink sink;
  ASSERT_TRUE(sink.ok());
  const std::string hy2 = "hy2://u:p@127.0.0.1:" + std::to_string(sink.port()) + "#fast";
  const std::string both = phantomLink(R"({"order":["hy2","reality"],"uris":{"hy2":")" + hy2 +
                                       R"(","reality":")" + kReality + R"("}})");
  const std::string three =
      phantomLink(R"({"order":["hy2","cdn_direct","reality"],"uris":{"hy2":")" + hy2 + R"(","cdn_direct":")" +
                      kCdn + R"(","reality":")" + kReality + R"("}})",
                  "Lbl");
  const std::string badFirst =
      phantomLink(R"({"order":["cdn_direct","reality"],"uris":{"cdn_direct":"vless://nohost","reality":")" +
                  kReality + R"("}})");
  const std::string allBad =
      phantomLink(R"({"order":["a","b"],"uris":{"a":"vless://nohost","b":"VLESS://id@h"}})");
  const std::string named =
      phantomLink(R"({"order":["reality"],"uris":{"reality":"vless://id@h#My PHANTOM"}})");
  using Tried = std::set<std::string>;

  struct Case {
    std::string link;
    std::string preferred;
    std::optional<Tried> tried;
    bool udp, tcp;
    std::string layer;  // empty: an error is expected
    std::string nameOrError;
  };
  const Case cases[] = {
      {both, "", std::nullopt, false, true, "reality", "Phantom · reality"},
      {both, "", std::nullopt, true, false, "hy2", "Phantom · hy2"},
      {both, "", std::nullopt, false, false, "", "reality: TCP выкл"},
      {both, "", Tried{"hy2", "reality"}, true, true, "hy2", "Phantom · hy2"},  // all tried: from the start
      {three, "reality", std::nullopt, true, true, "reality", "Lbl · reality"},
      {three, "reality", Tried{"reality"}, true, true, "hy2", "Lbl · hy2"},
      {three, "missing", Tried{"hy2"}, true, true, "cdn_direct", "Lbl · cdn_direct"},
      {three, "", Tried{"hy2", "cdn_direct"}, false, true, "reality", "Lbl · reality"},
      {badFirst, "", std::nullopt, true, true, "reality", "Phantom · reality"},
      {allBad, "", std::nullopt, true, true, "", "нужна vless://"},
      {named, "", std::nullopt, true, true, "reality", "My PHANTOM"},
      {"tolvo-phantom://abcde", "", std::nullopt, true, true, "", "phantom blob: недопустимые данные base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " preferred=" + c.preferred);
    auto r = pickPhantomDial(c.link, c.preferred, c.tried ? &*c.tried : nullptr, c.udp, c.tcp);
    if (c.layer.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.nameOrError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layer, c.layer);
    EXPECT_EQ(r->node.Name, c.nameOrError);
    EXPECT_EQ(r->node.param("phantom"), "1");
    EXPECT_EQ(r->node.param("phantom_layer"), c.layer);
    EXPECT_EQ(r->node.param("phantom_raw"), c.link);
    EXPECT_EQ(nodeTransport(r->node), c.layer == "hy2" ? "hy2" : "vless");
    // Only the hy2 layer sends its probe.
    auto got = sink.receive(c.layer == "hy2" ? 2000 : 0);
    EXPECT_EQ(got.has_value(), c.layer == "hy2");
    if (got) {
      EXPECT_EQ(*got, std::string(1, '\0'));
    }
  }
}

// A sink on every loopback address that localhost maps to (on Debian both 127.0.0.1 and ::1), all
// on one port, so the probe is caught whichever address the resolver gives first.
class LocalhostSinks {
 public:
  LocalhostSinks() {
    auto addrs = base::resolveHost("localhost", 9, SOCK_DGRAM, 5000);
    if (!addrs) return;
    std::set<int> families;
    for (const auto& a : *addrs) families.insert(a.family);
    for (int attempt = 0; attempt < 20 && sinks_.size() != families.size(); ++attempt) {
      sinks_.clear();
      int port = 0;
      for (int family : families) {
        auto sink = std::make_unique<UdpSink>(family, port);
        if (!sink->ok()) break;
        port = sink->port();
        sinks_.push_back(std::move(sink));
      }
    }
  }
  bool ok() const { return !sinks_.empty(); }
  int port() const { return sinks_.front()->port(); }
  // The datagrams that arrived on any of the sinks within the deadline.
  std::vector<std::string> receive() {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.empty() && std::chrono::steady_clock::now() < deadline)
      for (auto& s : sinks_)
        if (auto d = s->receive(20)) got.push_back(*d);
    for (auto& s : sinks_)
      if (auto d = s->receive(0)) got.push_back(*d);
    return got;
  }

 private:
  std::vector<std::unique_ptr<UdpSink>> sinks_;
};

TEST(UdpProbe, SendsOneZeroByteOverRealSockets) {
  UdpSink v4;
  ASSERT_TRUE(v4.ok());
  for (std::string host : {"127.0.0.1", " 127.0.0.1 "}) {
    EXPECT_TRUE(udpProbeOK(host, v4.port(), 600)) << host;
    EXPECT_EQ(v4.receive(), std::string(1, '\0')) << host;
  }
  LocalhostSinks local;
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(udpProbeOK("localhost", local.port(), 600));
  EXPECT_EQ(local.receive(), std::vector<std::string>{std::string(1, '\0')});
  EXPECT_TRUE(udpProbeOK("127.0.0.1", v4.port(), 0));  // default limit
  EXPECT_EQ(v4.receive(), std::string(1, '\0'));

  UdpSink v6(AF_INET6);
  if (v6.ok()) {
    EXPECT_TRUE(udpProbeOK("::1", v6.port(), 600));
    EXPECT_EQ(v6.receive(), std::string(1, '\0'));
  }

  struct Case {
    const char* host;
    int64_t port;
  };
  const Case refused[] = {{"", 53},          {"  ", 53},           {"127.0.0.1", 0},
                          {"127.0.0.1", -1}, {"127.0.0.1", 70000}, {"[::1]", 53}};
  for (const auto& c : refused) EXPECT_FALSE(udpProbeOK(c.host, c.port, 600)) << c.host << ":" << c.port;
}

// With a hosts file like Debian's, where localhost is ::1 as well as 127.0.0.1.
TEST(UdpProbeDeathTest, LocalhostOnEveryFamilyItMapsTo) {
  if (!testkit::canEnterDnsBlackhole()) GTEST_SKIP() << "a private mount namespace needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char hosts[] = "/tmp/hosts-XXXXXX";
        int fd = mkstemp(hosts);
        const std::string text = "::1 localhost ip6-localhost\n127.0.0.1 localhost\n";
        bool ready = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                     unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        unlink(hosts);
        if (!ready) _exit(2);
        LocalhostSinks local;
        if (!local.ok() || !udpProbeOK("localhost", local.port(), 600)) _exit(3);
        _exit(local.receive() == std::vector<std::string>{std::string(1, '\0')} ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A probe to a name that the resolver never answers keeps its limit instead of the resolver's.
TEST(UdpProbeDeathTest, KeepsItsLimitWhenNamesHang) {
  if (!testkit::canEnterDnsBlackhole()) GTEST_SKIP() << "private mount and network namespaces need root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fd = testkit::enterDnsBlackhole();
        if (fd < 0) _exit(2);
        auto start = std::chrono::steady_clock::now();
        bool ok = udpProbeOK("hy2.slow.example", 443, 600);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::fprintf(stderr, "took %lld ms\n", static_cast<long long>(ms));
        if (ok || ms < 590 || ms > 2500) _exit(3);
        if (!testkit::blackholeGotQuery(fd, 0)) _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvo::links
