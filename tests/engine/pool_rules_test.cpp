/*
 * Checks the pool rules, which work on share-link texts alone: filtering by the allowed protocols,
 * collecting and merging phantom bundles, keeping hy2 and awg sidecar endpoints, building a fresh
 * pool from a feed, finding an old pool again after a feed refresh, picking a stable link and
 * ordering sidecars for probing. Links come from the fixtures' builders, so each row reads as a
 * host, a port and a name. findAgain restates the rematch lookup as a linear search, and the
 * rematch tests require rematchWorkingPool to place each old link where its findAgain match would
 * stand. Most tests are row tables, and the streamed message names the row that failed.
 */
#include "engine/pool_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "link_fixtures.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;
using V = std::vector<std::string>;

const std::string v1 = vless("u1", "s1.example", 443, "", "one");
const std::string v2 = vless("u2", "s2.example", 443, "", "two");
const std::string v3 = vless("u3", "s3.example", 443, "", "three");
const std::string h_a = hy2("h.example", 443, "a");
const std::string h_b = hy2("h.example", 443, "b");  // the same endpoint as h_a
const std::string h_c = hy2("h2.example", 443, "c");
const std::string w_a = awg("w.example:51820", "wa");
// ph1 holds a hy2 layer and a reality layer on p.example:443; ph2 holds only a reality layer, on
// port 8443.
const std::string ph1 =
    phantom({{"hy2", hy2("p.example", 443)}, {"reality", vless("pu", "p.example", 443, "", "pr")}}, "P1");
const std::string ph2 = phantom({{"reality", vless("qu", "q.example", 8443, "", "qr")}}, "P2");

TEST(PoolRules, FilterByProtocol) {
  const V feed = {v1, " " + h_a, w_a, ph1, v2};
  struct Row {
    bool udp, tcp;
    V want;
  };
  // Both protocols on keeps the feed untouched, leading space included; UDP alone keeps the hy2
  // and awg links, TCP alone the VLESS ones, and ph1 stays under either filter.
  const Row rows[] = {{true, true, feed},
                      {true, false, {" " + h_a, w_a, ph1}},
                      {false, true, {v1, ph1, v2}},
                      {false, false, {}}};
  for (const auto& r : rows) EXPECT_EQ(filterRawsByProto(feed, r.udp, r.tcp), r.want) << r.udp << r.tcp;
}

TEST(PoolRules, PhantomsOfTheFeedAndTheMerge) {
  // Phantoms come out trimmed, once each and in feed order, so the padded ph1 and the later plain
  // ph1 give one entry; ph2 passes with UDP alone even though its only layer is reality, and with
  // both protocols off nothing passes.
  EXPECT_EQ(feedPhantomRaws({v1, " " + ph1, ph2, ph1}, true, false), (V{ph1, ph2}));
  EXPECT_EQ(feedPhantomRaws({ph1}, false, false), V{});
  const V kept = {ph2, " " + v1, "", v2, v1};
  EXPECT_EQ(mergePhantomsIntoKept(kept, {}), kept);
  // With phantoms to merge, the kept ph2 is dropped, the given phantoms go first once each, blanks
  // go, and the rest are trimmed and deduplicated, so " v1" and v1 become one v1. With no phantoms
  // the kept list comes back as it was, padding and blank included.
  EXPECT_EQ(mergePhantomsIntoKept(kept, {ph1, ph1, ""}), (V{ph1, v1, v2}));
}

TEST(PoolRules, PhantomMatchesKept) {
  struct Row {
    V kept;
    bool want;
  };
  const Row rows[] = {
      {{v1, vless("pu", "p.example", 443, "", "pr")}, true},  // a layer's own text
      {{vless("other", "P.EXAMPLE", 443, "", "x")}, true},    // a layer's host and port
      {{vless("pu", "p.example", 8443, "", "pr")}, false},    // another port
      {{ph1}, false},                                         // phantoms themselves do not count
      {{}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(phantomMatchesKept(ph1, r.kept), r.want);
  // A bundle that does not decode matches nothing.
  EXPECT_FALSE(phantomMatchesKept("tolvo-phantom://!!!", {v1}));
}

TEST(PoolRules, WithSidecars) {
  const V feed = {v1, h_a, w_a, h_c, h_b, v2};
  struct Row {
    const char* what;
    V kept;
    int n;
    std::optional<V> earlier;
    V want;
  };
  // Sidecar endpoints come first, in the order each endpoint first shows in the feed, each given
  // as the feed's last link on it. h_a and h_b share h.example:443, so row one gives h_b ahead of
  // w_a and h_c. Non-sidecar entries of earlier are ignored, and n bounds only the kept links.
  const Row rows[] = {
      {"no earlier list: every endpoint, the feed's last link",
       {v1, v2},
       6,
       std::nullopt,
       {h_b, w_a, h_c, v1, v2}},
      {"an empty earlier list: none", {v1, v2}, 6, V{}, {v1, v2}},
      {"earlier endpoints only, refreshed from the feed", {v1}, 6, V{h_a, v3}, {h_b, v1}},
      {"an endpoint gone from the feed keeps its link",
       {v1},
       6,
       V{hy2("gone.example", 443), w_a},
       {hy2("gone.example", 443), w_a, v1}},
      {"kept sidecars ignored, kept links distinct and at most n", {h_c, v1, v1, v2, v3}, 2, V{}, {v1, v2}},
      {"a size of 0 means 6",
       {v1, v2, v3, vless("a", "a", 1, "", "a"), vless("b", "b", 1, "", "b"), vless("c", "c", 1, "", "c"),
        vless("d", "d", 1, "", "d")},
       0,
       V{},
       {v1, v2, v3, vless("a", "a", 1, "", "a"), vless("b", "b", 1, "", "b"), vless("c", "c", 1, "", "c")}},
  };
  for (const auto& r : rows) EXPECT_EQ(withSidecarRaws(r.kept, feed, r.n, r.earlier), r.want) << r.what;
}

TEST(PoolRules, FreshPoolFromTheFeed) {
  V feed = {v1, h_a, ph1, w_a, v2, h_b, v1};
  // Eight more links on x.example leave more candidates than any size, so the cut at n shows.
  for (int i = 0; i < 8; ++i) feed.push_back(vless("x" + std::to_string(i), "x.example", 443, "", "x"));
  struct Row {
    bool udp, tcp;
    int n;
    V want;
  };
  // Worked row one: the phantom, the hy2 endpoint as its last link h_b, then w_a, then three
  // places taken by v1, v2 and the repeated v1, which leaves v1 and v2.
  const Row rows[] = {
      // A repeated link uses up a place, yet stands once.
      {true, true, 3, {ph1, h_b, w_a, v1, v2}},
      {false, true, 3, {ph1, v1, v2}},
      {true, false, 3, {ph1, h_b, w_a}},
  };
  for (const auto& r : rows) EXPECT_EQ(poolFromFeedRaws(feed, r.udp, r.tcp, r.n), r.want) << r.udp << r.tcp;
  // With both protocols off nothing is left, whatever the size.
  EXPECT_EQ(poolFromFeedRaws({v1, h_a}, false, false, 6), V{});
  // Size 0 means 6: the phantom, two sidecars, and six places of which the repeat takes one.
  EXPECT_EQ(poolFromFeedRaws(feed, true, true, 0).size(), 1u + 2u + 5u);
}

TEST(PoolRules, RematchAfterARefresh) {
  // A moved to another host but kept its user id; B stays as it was; H's endpoint has a new link.
  const std::string A = vless("aaaa-1111", "old.example", 443, "", "A");
  const std::string B = vless("bbbb-2222", "b.example", 443, "", "B");
  const std::string H = hy2("h.example", 443, "old");
  const std::string A2 = vless("AAAA-1111", "new.example", 8443, "", "A moved");
  const std::string H2 = hy2("h.example", 443, "new");
  V feed = {vless("f1", "f.example", 2053, "type=tcp&security=tls", "f tolvo-q"), A2, B, H2,
            hy2("fresh.example", 443)};
  const V fill = {vless("f2", "f.example", 443, "type=tcp&security=tls", "f tolvo-o"),
                  vless("f3", "f.example", 443, "", "f reality"),
                  vless("f4", "f.example", 8443, "", "f reality 8443"),
                  vless("f5", "f.example", 2443, "type=xhttp&security=reality", "f xr")};
  feed.insert(feed.end(), fill.begin(), fill.end());
  // The sidecar comes first, as its refreshed link H2. A2 is found by A's user id despite the
  // change of case, and B by its text. The four free places are topped up with fill[0], f1,
  // fill[1] and fill[2], so the top-up follows connect order and not feed order; fill[3] and the
  // fresh hy2 endpoint stay out.
  EXPECT_EQ(rematchWorkingPool({A, B, H}, feed),
            (V{H2, A2, B, fill[0], vless("f1", "f.example", 2053, "type=tcp&security=tls", "f tolvo-q"),
               fill[1], fill[2]}));

  // A renamed link is found again by its tunnel endpoint.
  const std::string B3 = vless("bbbb-2222", "b.example", 443, "sni=x", "B renamed");
  // B3 differs from B only in its query and name, so B is found as B3, and v1 fills a free place.
  EXPECT_EQ(rematchWorkingPool({B}, {v1, B3}), (V{B3, v1}));
}

// What a refresh finds an old link again by, searched plainly: the first live link of the feed
// with its text, else with its tunnel endpoint, soft endpoint or user id (of the full parse).
std::string findAgain(const std::string& old, const V& feed, const std::set<std::string>& dead) {
  // Returns the first feed link that is not a sidecar, is not in dead and passes same, or empty
  // when there is none; the empty result lets each step fall through to the next.
  auto first = [&](auto same) -> std::string {
    for (const auto& r : feed)
      if (!links::isSidecarRaw(r) && !dead.contains(r) && same(r)) return r;
    return "";
  };
  if (auto r = first([&](const std::string& r) { return r == old; }); !r.empty()) return r;
  const std::string tunnel = links::tunnelEndpointKey(old), soft = links::softEndpointKey(old);
  if (auto r = first([&](const std::string& r) { return links::tunnelEndpointKey(r) == tunnel; }); !r.empty())
    return r;
  if (auto r = first([&](const std::string& r) { return links::softEndpointKey(r) == soft; }); !r.empty())
    return r;
  // The user id step needs old to parse as VLESS, and both ids are lowered before they are
  // compared.
  auto n = links::parseVless(old);
  if (!n) return "";
  return first([&](const std::string& r) {
    auto m = links::parseVless(r);
    return m && base::toLower(m->UUID) == base::toLower(n->UUID);
  });
}

TEST(PoolRules, RematchFindsOldLinksAsAPlainSearch) {
  const std::string bundle = phantom({{"reality", vless("pu", "p.example", 443, "", "pr")}}, "P v2");
  const V feed = {
      vless("user-a", "h1.example", 443, "type=tcp&security=reality", "n1 v2"),
      "vless://User-B@[2001:db8::1]:8443?type=xhttp&security=tls#v6 v2",
      "vless://%55ser-C@h3.example:443?type=tcp#escaped v2",
      "vless://us%7Cer@elsewhere.example:443#the same user elsewhere",
      "vless://us%7Cer@h4.example:443#pipe v2",
      "vless://us%7Cer2@h4.example:443?type=grpc#pipe decoy",
      "  junk-line  ",
      bundle,
      vless("user-e", "h5.example", 443, "type=ws", "user only v2"),
      vless("user-f", "dead.example", 443, "", "dead v2"),
      vless("user-f", "dead.example", 443, "", "alive v2"),
      "vless://USER-G@h7.example:443?type=tcp&security=tls#first of two",
      "vless://user-g@H7.example:443?type=tcp&security=tls#second of two",
      hy2("h.example", 443),
  };
  // feed[9] is the dead copy of user-f's link, so the row for user-f must find feed[10].
  const std::set<std::string> dead = {feed[9]};
  const IsDeadFn isDead = [&](std::string_view r) { return dead.contains(std::string(r)); };
  struct Row {
    std::string old;
    size_t match;  // the feed's link it is found again as
  };
  const Row rows[] = {
      {vless("user-a", "h1.example", 443, "type=tcp&security=reality", "n1 v1"), 0},  // renamed
      {"vless://USER-B@[2001:DB8::1]:8443?type=XHTTP&security=TLS#v6 v1", 1},         // case of the keys
      {"vless://User-C@h3.example:443?type=tcp#plain v1", 2},                         // escaped user id
      {"vless://us%7Cer@h4.example:443?type=ws#pipe v1", 4},  // by soft endpoint, a "|" in the id
      {"junk-line", 6},                                       // a text that does not parse
      {phantom({{"reality", vless("pu", "p.example", 443, "", "pr")}}, "P v1"), 7},
      {vless("user-e", "moved.example", 9443, "", "user only v1"), 8},          // by user id only
      {vless("user-f", "dead.example", 443, "", "dead v1"), 10},                // the dead one is passed over
      {vless("user-g", "h7.example", 443, "type=tcp&security=tls", "v1"), 11},  // the first of two
  };
  // Each row is checked twice: findAgain pins the expected match, then the real rematch of the old
  // link must equal the rematch of that match.
  for (const auto& r : rows) {
    ASSERT_EQ(findAgain(r.old, feed, dead), feed[r.match]) << r.old;
    // Found again, the old link counts as its match would: kept first (after the feed's phantom,
    // which stands at the head anyway), then the top-up in connect order.
    const V got = rematchWorkingPool({r.old}, feed, isDead);
    EXPECT_EQ(got, rematchWorkingPool({feed[r.match]}, feed, isDead)) << r.old;
    ASSERT_GE(got.size(), 2u) << r.old;
    EXPECT_EQ(got[0], bundle) << r.old;
    // When the old link is the phantom itself, it merges into the head, so the second entry is a
    // top-up and is not checked.
    if (r.match != 7) {
      // The pool holds trimmed text, which matters for the padded junk line at feed[6].
      EXPECT_EQ(got[1], base::trim(feed[r.match])) << r.old;
    }
  }
  // Six at once: each keeps its place and the pool is full without a top-up.
  V old, want = {bundle};
  for (const auto& r : rows) {
    // The phantom row is skipped, and at most six old links are taken, the number that fills the
    // pool.
    if (r.match == 7 || old.size() == 6) continue;
    old.push_back(r.old);
    want.push_back(base::trim(feed[r.match]));
  }
  EXPECT_EQ(rematchWorkingPool(old, feed, isDead), want);
}

TEST(PoolRules, RematchEdges) {
  auto deadOf = [](std::set<std::string> dead) -> IsDeadFn {
    return [dead](std::string_view r) { return dead.contains(std::string(r)); };
  };
  V feed;
  // Ports run from 451 down to 444, so feed order and the order of a top-up can differ.
  for (int i = 0; i < 8; ++i)
    feed.push_back(vless("n" + std::to_string(i), "n.example", 443 + 8 - i, "", "n"));
  const V first6(feed.begin(), feed.begin() + 6);
  const std::string gone = vless("gone", "gone.example", 443, "", "gone");
  struct Row {
    const char* what;
    V old, feed;
    IsDeadFn dead;
    V want;
  };
  // In "a dead match", feed[1] is dead and feed[0] keeps its place; the five free places go to
  // feed[7] down to feed[3], which leaves feed[2] out. In "old sidecars", h_a is refreshed to h_b,
  // while the dead w_a is dropped.
  const Row rows[] = {
      {"empty feed", {v1}, {}, {}, {}},
      {"all old links gone: the first live ones in feed order, not connect order",
       {gone},
       feed,
       deadOf({feed[0]}),
       V(feed.begin() + 1, feed.begin() + 7)},
      {"every candidate dead: the first 6 still",
       {gone},
       feed,
       deadOf(std::set<std::string>(feed.begin(), feed.end())),
       first6},
      {"empty old pool: every sidecar endpoint of the feed", {}, {h_a, v1, w_a}, {}, {h_a, w_a, v1}},
      {"a dead match is dropped and its place topped up",
       {feed[0], feed[1]},
       feed,
       deadOf({feed[1]}),
       {feed[0], feed[7], feed[6], feed[5], feed[4], feed[3]}},
      {"old sidecars that are dead are not carried",
       {v1, h_a, w_a},
       {v1, h_b, w_a},
       deadOf({w_a}),
       {h_b, v1}},
      {"a rematched pool gains no sidecar endpoint", {v1}, {v1, h_a}, {}, {v1}},
      {"an old phantom uses a place yet stands at the head",
       {v1, ph1},
       {v1, ph1, ph2, v2, v3},
       {},
       {ph1, ph2, v1, v3, v2}},
  };
  for (const auto& r : rows) EXPECT_EQ(rematchWorkingPool(r.old, r.feed, r.dead), r.want) << r.what;
}

TEST(PoolRules, StablePick) {
  const std::string h443 = vless("u", "h.example", 443, "", "h443");
  const std::string h8443 = vless("u", "h.example", 8443, "", "h8443");
  const std::string current = vless("u", "h.example", 443, "", "mine");
  struct Row {
    V pool;
    std::string current;
    std::string want;
  };
  // With no current link, the fifth row takes the VLESS link named tolvo-o over the earlier v2;
  // the last row gets v1 over v2, so the pick is not simply the first entry.
  const Row rows[] = {
      {{}, current, ""},
      {{h8443, h443}, current, h443},     // same host and port
      {{h8443, v1}, current, h8443},      // same host
      {{v2, current}, current, current},  // in the pool
      {{h_a, v2, vless("u", "z", 443, "type=tcp&security=tls", "z tolvo-o")},
       "",
       vless("u", "z", 443, "type=tcp&security=tls", "z tolvo-o")},
      {{h_a, w_a}, "", h_a},  // no VLESS link: the first
      {{v2, v1}, h_c, v1},    // a non-VLESS current link: the stable pick
  };
  for (const auto& r : rows) EXPECT_EQ(preferStableAmong(r.pool, r.current), r.want) << r.current;
  // An empty pool has no stable pick.
  EXPECT_EQ(pickStableRaw({}), "");
}

TEST(PoolRules, SidecarProbeOrder) {
  // Going by the rows, VLESS links are dropped, and hy2 and awg links are interleaved starting
  // with hy2, each kind in its own order, with the leftovers of the longer kind at the end.
  EXPECT_EQ(sidecarProbeOrder({h_a, h_c, w_a}), (V{h_a, w_a, h_c}));
  EXPECT_EQ(sidecarProbeOrder({h_a, h_c}), (V{h_a, h_c}));
  EXPECT_EQ(sidecarProbeOrder({v1, w_a, h_c, awg("w2.example:51820")}),
            (V{h_c, w_a, awg("w2.example:51820")}));
}

}  // namespace
}  // namespace tolvo::engine
