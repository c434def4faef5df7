#include "engine/failover_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "engine/connect_order.h"
#include "link_fixtures.h"
#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;
using links::FaceKind;

// Server a.example with five marked faces and two REALITY ones; a_r shares a_o's dial endpoint.
const std::string a_o = vless("u1", "a.example", 443, "type=tcp&security=tls&sni=a.example", "A tolvo-o");
const std::string a_o2 = vless("u1", "a.example", 8443, "type=tcp&security=tls&sni=a.example", "A tolvo-o2");
const std::string a_q = vless("u1", "a.example", 2053, "type=tcp&security=tls&sni=a.example", "A tolvo-q");
const std::string a_h = vless("u1", "a.example", 2083, "type=tcp&security=tls&sni=a.example", "A tolvo-h");
const std::string a_r = vless("u1", "a.example", 443, "security=reality&sni=a.example", "A reality");
const std::string a_r2 = vless("u1", "a.example", 9443, "security=reality&sni=a.example", "A reality 2");
// CDN edges on hosts of their own, one fronting a.example.
const std::string e1 =
    vless("u1", "edge1.net", 443, "type=xhttp&security=tls&sni=a.example&path=/x", "edge1");
const std::string e2 =
    vless("u2", "edge2.net", 443, "type=xhttp&security=tls&sni=b.example&path=/x", "edge2");
// Server b.example: a marked face and the two REALITY kinds; server c.example: REALITY only.
const std::string b_o = vless("u2", "b.example", 443, "type=tcp&security=tls&sni=b.example", "B tolvo-o");
const std::string b_r = vless("u2", "b.example", 8443, "security=reality", "B reality");
const std::string b_xr = vless("u2", "b.example", 2443, "type=xhttp&security=reality", "B xr");
const std::string c_r = vless("u3", "c.example", 443, "security=reality", "C");
const std::string h1 = hy2("h.example", 443);
const std::string w1 = awg("w.example:51820");

TEST(FaceFixtures, KindsAreWhatTheTablesAssume) {
  const std::pair<std::string, FaceKind> rows[] = {
      {a_o, FaceKind::TolvoO},        {a_o2, FaceKind::TolvoO2}, {a_q, FaceKind::TolvoQ},
      {a_h, FaceKind::TolvoH},        {a_r, FaceKind::Reality},  {e1, FaceKind::CfEdge},
      {b_xr, FaceKind::XhttpReality}, {h1, FaceKind::Other},     {w1, FaceKind::Other}};
  for (const auto& [raw, kind] : rows) EXPECT_EQ(links::faceKindOfRaw(raw), kind) << raw;
}

TEST(ConnectOrder, Pairs) {
  struct Row {
    std::string a, b;
    bool less;
  };
  const Row rows[] = {
      {a_o, a_o2, true},  // lower kind first
      {a_o2, a_o, false},
      {vless("u", "x", 8443, "", "z"), vless("u", "x", 443, "", "z"), false},  // REALITY: 443 first
      {vless("u", "x", 443, "", "z"), vless("u", "x", 80, "", "z"), true},
      {vless("u", "x", 80, "type=tcp&security=tls", "a tolvo-q"),
       vless("u", "x", 443, "type=tcp&security=tls", "a tolvo-q"), true},  // other kinds: lower port first
      {vless("u", "x", 443, "", "alpha"), vless("u", "y", 443, "", "beta"), true},  // then name
      {vless("u", "x", 443, "", "beta"), vless("u", "y", 443, "", "alpha"), false},
      {h1, a_o, true},  // not both VLESS: plain text order
      {a_o, h1, false},
  };
  for (const auto& r : rows) EXPECT_EQ(connectLess(r.a, r.b), r.less) << r.a << " < " << r.b;
  EXPECT_EQ(connectOrderRaws({c_r, b_xr, e1, a_q, a_o}), (std::vector<std::string>{a_o, a_q, e1, c_r, b_xr}));
}

// The order as the full parse gives it: both links through parseVless, kinds from their Nodes.
bool lessByNodes(const std::string& a, const std::string& b) {
  auto na = links::parseVless(a), nb = links::parseVless(b);
  if (!na || !nb) return a < b;
  const FaceKind ka = links::faceKindOfNode(*na), kb = links::faceKindOfNode(*nb);
  if (ka != kb) return ka < kb;
  if (ka == FaceKind::Reality && (na->Port == 443) != (nb->Port == 443)) return na->Port == 443;
  if (na->Port != nb->Port) return na->Port < nb->Port;
  return base::trim(na->Name) < base::trim(nb->Name);
}

TEST(ConnectOrder, SameAsTheFullParse) {
  const std::vector<std::string> links = {
      "vless://ID@[2001:DB8::1]:443?type=tcp&security=reality#v6",
      "vless://id@[2001:db8::1]:8443#v6 8443",
      "vless://id@1.2.3.4:2096?type=XHTTP&security=TLS#edge",
      "vless://id@1.2.3.4:443?type=tcp&security=reality#CDN",
      "vless://%41bc@h.example:443?type=XHTTP&security=TLS&path=%2FTolvo-H#a%20b+c",
      "vless://id@h.example:443?type=xhttp&security=tls#TOLVO_P",
      "vless://id@h.example:443?type=xhttp&security=tls&fp=FireFox#plain",
      "vless://id@h.example:443?s%65curity=tls&type=xhttp#escaped key",
      "vless://id@h.example:443?type=tcp&security=reality#  spaced name  ",
      "vless://id@h.example:443?type=tcp&security=reality#spaced name",
      "vless://id@h.example:443#%20%20spaced%20name",
      "vless://id@h.example:99999999999999999999#port too long",
      "vless://@h.example:0#no user",
      " vless://id@h.example#trimmed link \r\n",
      "VLESS://id@h.example#upper scheme",
      "vless://id@h.example:44x3#bad port",
      "vless://id@h.example#%zz",
      phantom({{"reality", vless("pu", "p.example", 443, "", "pr")}}),
      awg("w.example:51820"),
      hy2("h.example", 443),
      "junk",
      "",
  };
  for (const auto& a : links)
    for (const auto& b : links) EXPECT_EQ(connectLess(a, b), lessByNodes(a, b)) << a << " < " << b;
  std::vector<std::string> want = links;
  std::stable_sort(want.begin(), want.end(), lessByNodes);
  EXPECT_EQ(connectOrderRaws(links), want);
}

TEST(ConnectOrder, IndexFaceAndFilter) {
  EXPECT_EQ(indexFace(kFailoverFaceOrder, FaceKind::TolvoO), 0);
  EXPECT_EQ(indexFace(kFailoverFaceOrder, FaceKind::TolvoH), 6);
  EXPECT_EQ(indexFace(kFailoverFaceOrder, FaceKind::CfEdge), 7 + 7);
  EXPECT_EQ(indexFace(kPerHostFaceOrder, FaceKind::CfEdge), 7);
  EXPECT_EQ(indexFace(kPerHostFaceOrder, FaceKind::Other), 10 + 10);
  EXPECT_EQ(filterRawNot({a_o, a_q, a_o}, "  " + a_o + " "), (std::vector<std::string>{a_q}));
}

using V = std::vector<std::string>;

TEST(FailoverPoolRaws, OrderPerFailedFace) {
  const V pool = {a_o, a_o2, a_q, a_h, a_r, a_r2, e1, e2, b_o, b_r, b_xr, c_r, h1, w1};
  auto triedOn = [](std::set<std::string> keys) -> KindTried {
    return
        [keys](const std::string& host, const std::string& kind) { return keys.contains(host + "|" + kind); };
  };
  struct Row {
    const char* what;
    V pool;
    std::string current;
    KindTried tried;
    V want;
  };
  const Row rows[] = {
      {"next face of the same server", pool, a_o, {}, {a_o2}},
      {"a tried kind is passed over", pool, a_o, triedOn({"a.example|tolvo_o2"}), {a_q}},
      {"the current link is trimmed", pool, "  " + a_q + "\n", {}, {a_h}},
      {"after the last marked face: the edge fronting the same name", pool, a_h, {}, {e1}},
      {"edge tried: the best face of every other server",
       pool,
       a_h,
       triedOn({"a.example|cf_edge"}),
       {b_o, e1, e2, c_r}},
      {"REALITY goes to the server's tolvo_o face", pool, a_r2, {}, {a_o}},
      {"never to a face with the same dial", pool, a_r, {}, {a_o2}},
      {"an edge of the same server replaces the others",
       {a_r, a_r2, e1, e2, vless("u1", "a.example", 443, "type=xhttp&security=tls&path=/own", "A own edge")},
       a_r2,
       {},
       {vless("u1", "a.example", 443, "type=xhttp&security=tls&path=/own", "A own edge")}},
      {"no edge with the name: every edge",
       {b_o, b_r, e1, e2},
       b_r,
       triedOn({"b.example|tolvo_o"}),
       {e1, e2}},
      {"REALITY after a marked face when nothing else is left", {a_o, a_r2, b_xr, h1}, b_o, {}, {a_o}},
      {"the same server's REALITY faces after a marked one",
       {a_o, a_r2, vless("u1", "a.example", 2443, "type=xhttp&security=reality", "A xr"), h1},
       a_o,
       {},
       {a_r2, vless("u1", "a.example", 2443, "type=xhttp&security=reality", "A xr")}},
      {"after tolvo_h nothing but the rest", {a_h, a_r2, h1}, a_h, {}, {h1, a_r2}},
      {"a sidecar fails over to all others in connect order", {h1, a_q, a_o, w1}, h1, {}, {w1, a_o, a_q}},
      {"a pool of one answers itself", {a_o}, a_o, {}, {a_o}},
      {"empty pool", {}, a_o, {}, {}},
      {"nothing else", {a_o, a_o}, a_o, {}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(failoverPoolRaws(r.pool, r.current, r.tried), r.want) << r.what;
}

TEST(FailoverPoolRaws, KindsTriedAskedOnlyOnTheSameServer) {
  std::set<std::string> asked;
  KindTried all = [&](const std::string& host, const std::string& kind) {
    asked.insert(host + "|" + kind);
    return true;
  };
  // Every kind counts as tried, yet the other servers are still offered.
  EXPECT_EQ(failoverPoolRaws({a_o, a_o2, e1, b_o, c_r}, a_o, all), (V{b_o, e1, c_r}));
  EXPECT_EQ(asked, (std::set<std::string>{"a.example|tolvo_o2", "a.example|cf_edge"}));
}

}  // namespace
}  // namespace tolvo::engine
