/*
 * Tests of the active-subscription refresh. continuingRaw picks which feed link carries on the
 * current one, and reconnectAfterFilter decides whether a running tunnel must move.
 * refreshActiveOpts fetches the feed from the fake service and applies it to the app state. The
 * ActiveRefresh fixture wires the fetch to the fake and joins background tasks before checks and
 * teardown. A refresh that must change nothing is checked by comparing the stored state file's
 * bytes before and after.
 */
#include "engine/active_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/sealed_state.h"
#include "base/files.h"
#include "fakes/fake_service.h"
#include "fakes/service_access.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "link_fixtures.h"
#include "subscription/device_note.h"

namespace tolvo::engine {
namespace {

using namespace fixtures;
using fakes::SubReply;
using V = std::vector<std::string>;

// The rows set the order of preference: the exact link after trimming, then its endpoint under any
// name, then the same user on its host, then the first link on the host, then the feed's first
// link. An empty feed gives an empty string.
TEST(ContinuingRaw, TakesTheLinkThatCarriesTheCurrentOne) {
  const std::string u1 = "11111111-0000-0000-0000-000000000001", u2 = "22222222-0000-0000-0000-000000000002";
  const std::string cur = vless(u1, "a.example", 443, "security=reality&pbk=k", "мой");
  const std::string renamed = vless(u1, "a.example", 443, "security=reality&pbk=k", "новое имя");
  const std::string otherUserSameHost = vless(u2, "a.example", 8443, "security=reality&pbk=k", "чужой");
  // The host is written in upper case, yet the rows below still count it as on a.example.
  const std::string sameUserOtherPort = vless(u1, "A.example", 2053, "security=reality&pbk=k", "порт");
  const std::string elsewhere = vless(u1, "b.example", 443, "security=reality&pbk=k", "б");
  // The hy2 links are the sidecars in the rows; hyHere shares cur's endpoint, a.example:443, while
  // hyMoved sits on that host at another port.
  const std::string hyHere = hy2("a.example", 443, "hy-a");
  const std::string hyMoved = hy2("a.example", 8443, "hy-a2");
  const std::string hyElsewhere = hy2("h.example", 443, "hy-h");
  struct Row {
    const char* name;
    V feed;
    std::string current;
    std::string want;
  } rows[] = {
      {"the same link", {elsewhere, renamed, cur}, cur, cur},
      {"the same link, padded", {elsewhere, cur}, "  " + cur + "\n", cur},
      {"renamed on the same endpoint", {otherUserSameHost, elsewhere, renamed}, cur, renamed},
      {"the same endpoint beats the same user", {sameUserOtherPort, renamed}, cur, renamed},
      {"the same user on the host, before an earlier stranger there",
       {elsewhere, otherUserSameHost, sameUserOtherPort},
       cur,
       sameUserOtherPort},
      {"the first link on the host", {elsewhere, otherUserSameHost, hyHere}, cur, otherUserSameHost},
      {"the host is gone", {elsewhere, hyElsewhere}, cur, elsewhere},
      {"a sidecar on its endpoint", {renamed, hyElsewhere, hyHere}, hy2("a.example", 443, "old"), hyHere},
      {"a sidecar keeps to sidecars on its host", {renamed, hyElsewhere, hyMoved}, hyHere, hyMoved},
      {"a sidecar whose host is gone", {renamed, hyElsewhere}, hyHere, renamed},
      {"no current link", {elsewhere, cur}, "", elsewhere},
      {"a current link that does not parse", {elsewhere, cur}, "vless://broken", elsewhere},
      {"an empty feed", {}, cur, ""},
  };
  // With no SCOPED_TRACE here, the row name is streamed so a failure says which row broke.
  for (const auto& r : rows) EXPECT_EQ(continuingRaw(r.feed, r.current), r.want) << r.name;
}

// After the refresh action's filter; the rows are the action's reconnect cases.
TEST(ReconnectAfterFilter, WhenTheTunnelMustMove) {
  // cur and renamed share one endpoint under two names; other sits on another host.
  const std::string cur = vless("u1", "a.example", 443, "", "a");
  const std::string renamed = vless("u1", "a.example", 443, "", "a2");
  const std::string other = vless("u1", "b.example", 443, "", "b");
  struct Row {
    const char* name;
    bool alive, wanted;
    std::string chosen;
    bool want;
  } rows[] = {
      {"down and not wanted never connects", false, false, other, false},
      {"up but no longer wanted", true, false, other, false},
      {"down but wanted comes up on any link", false, true, cur, true},
      {"up on the chosen link", true, true, cur, false},
      {"up on the chosen link's endpoint", true, true, renamed, false},
      {"up, and the pick moved elsewhere", true, true, other, true},
      {"up, and nothing was picked", true, true, "", false},
  };
  // The arguments are alive, wanted, the connected link and the filter's pick. Per the rows, true
  // comes only when the tunnel is wanted and is down, or is up while a non-empty pick lies on
  // another endpoint.
  for (const auto& r : rows)
    EXPECT_EQ(reconnectAfterFilter(r.alive, r.wanted, cur, r.chosen), r.want) << r.name;
}

class ActiveRefresh : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/sub/user/abc";

  ActiveRefresh() {
    a.dir = app::appDir();
    EXPECT_TRUE(base::ensureDir(a.dir, 0700).ok());
    a.state = app::defaultState();
    a.diskWritable = true;
    // Subscription fetches go to the fake through fetch.access, and any tasks they start land in
    // tasks, which the tests and the destructor join.
    fetch.access = fakes::accessTo(fake, a.dir, tasks);
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
  }
  ~ActiveRefresh() override {
    // Joined first, so that requests made by background tasks have reached the fake before
    // unexpected() is read.
    tasks.join();
    subscription::setDeviceNote("");
    // The streamed front() is evaluated only when the expectation fails, that is, only when the
    // list is non-empty.
    EXPECT_TRUE(fake.unexpected().empty()) << fake.unexpected().front().path;
  }
  // Saving under the lock, with the save asserted, leaves a state file on disk for the byte
  // comparisons.
  void setSubs(std::vector<app::Sub> subs, const std::string& active) {
    std::lock_guard lock(a.mu);
    a.state.Subs = std::move(subs);
    a.state.SubsNil = false;
    a.state.ActiveID = active;
    ASSERT_TRUE(a.saveErr().ok());
  }
  // Builds a feed body of one link per line.
  static std::string lines(const V& links) {
    std::string out;
    for (const auto& l : links) out += l + "\n";
    return out;
  }
  std::string stateFile() { return home.read(".tolvo-vpn-client/state.json.enc"); }

  testkit::TempHome home;
  fakes::FakeService fake;
  app::App a;
  fakes::JoinableTasks tasks;
  subscription::SubFetchOptions fetch;
};

TEST_F(ActiveRefresh, AppliesTheFeedPoolActiveLinkLabelAndUsage) {
  const std::string kept = vless("u1", "a.example", 443, "security=reality&pbk=k", "a");
  const std::string gone = vless("u1", "gone.example", 443, "security=reality&pbk=k", "gone");
  const std::string renamed = vless("u1", "a.example", 443, "security=reality&pbk=k", "a-новое");
  const std::string fresh1 = vless("u1", "n1.example", 443, "security=reality&pbk=k", "n1");
  const std::string fresh2 = vless("u1", "n2.example", 443, "security=reality&pbk=k", "n2");
  app::Sub s;
  s.ID = "s1";
  s.URL = "https://svc.test/sub/user/abc";
  s.Label = "Старое имя";
  s.Nodes = {kept, gone};
  s.Filtered = {kept, gone};
  s.ActiveRaw = kept;
  setSubs({s}, "s1");
  // An expiry 30 days ahead, in Unix seconds, as the subscription-userinfo header carries it.
  const int64_t expire = base::systemClock().unixMs() / 1000 + 30 * 86400;
  // The headers supply the new label and the usage; the unparsable line in the body must be
  // dropped.
  fake.setSubscription(
      kPath, SubReply{.headers = {{"profile-title", "Новое имя"},
                                  {"subscription-userinfo",
                                   "upload=1; download=1; total=9; expire=" + std::to_string(expire)}},
                      .body = lines({fresh1, renamed, "vless://broken", fresh2})});

  auto r = refreshActiveOpts(a, false, false, fetch);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ran);
  // The refresh flag must be clear again once the run has returned.
  EXPECT_FALSE(a.refresh.load());
  tasks.join();

  // Read back from disk, so the checks cover what was saved, not only what is held in memory.
  auto stored = app::peekState(a.dir);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Subs.size(), 1u);
  const app::Sub& got = stored->Subs[0];
  // The broken line is gone and the feed's order is kept.
  EXPECT_EQ(got.Nodes, (V{fresh1, renamed, fresh2}));
  // The pool follows its old links into the new feed: the renamed link stands in for its old
  // text, and the gone server's place is topped up from the feed.
  ASSERT_FALSE(got.Filtered.empty());
  EXPECT_NE(std::find(got.Filtered.begin(), got.Filtered.end(), renamed), got.Filtered.end());
  for (const auto& l : got.Filtered)
    EXPECT_NE(std::find(got.Nodes.begin(), got.Nodes.end(), l), got.Nodes.end());
  // The active link follows its endpoint to the renamed text.
  EXPECT_EQ(got.ActiveRaw, renamed);
  EXPECT_EQ(got.Label, "Новое имя");
  EXPECT_TRUE(got.URL.ends_with("/sub/user/abc")) << got.URL;
  // The expiry is recorded both on the subscription and at the top level of the state.
  EXPECT_EQ(got.ExpireAt, expire);
  EXPECT_EQ(got.TotalBytes, 9);
  EXPECT_EQ(stored->ExpireAt, expire);
  // The account of the refreshed subscription is asked for afterwards.
  EXPECT_FALSE(fake.requestsTo("/pay/account/abc").empty());
}

TEST_F(ActiveRefresh, RefusalsAndSkipsChangeNothing) {
  app::Sub s;
  s.ID = "s1";
  s.URL = "https://svc.test/sub/user/abc";
  s.Nodes = {vless("u1", "a.example", 443, "", "a")};
  s.ActiveRaw = s.Nodes[0];
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string error;  // empty: success without running
  } rows[] = {
      {"another refresh runs",
       [&] {
         setSubs({s}, "s1");
         // A set flag must make the call return ok with ran false and no fetch.
         a.refresh = true;
       },
       ""},
      {"no subscription", [&] { setSubs({}, ""); }, "Нет активной подписки"},
      {"no server in the feed parses",
       [&] {
         setSubs({s}, "s1");
         // Every line fails to parse, so the refresh must refuse with an error instead of storing
         // an empty pool.
         fake.setSubscription(kPath, SubReply{.body = "vless://broken\nhy2://\n"});
       },
       "Пустая подписка"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.setup();
    // Snapshots of the file bytes, the request count and the flag, taken after the row's setup and
    // before the call.
    const std::string file = stateFile();
    const size_t asked = fake.requestsTo(kPath).size();
    // True only in the first row, where the setup itself set the flag.
    const bool running = a.refresh.load();
    auto got = refreshActiveOpts(a, true, true, fetch);
    tasks.join();
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(got->ran);
      EXPECT_EQ(fake.requestsTo(kPath).size(), asked);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), r.error);
    }
    // Only the refresh that set the flag clears it.
    EXPECT_EQ(a.refresh.exchange(false), running);
    EXPECT_EQ(stateFile(), file);
  }

  // A failed fetch is the result, and the links stay.
  setSubs({s}, "s1");
  // A 503 from the feed makes the fetch fail.
  fake.setSubscription(kPath, SubReply{.status = 503, .body = "later"});
  const std::string file = stateFile();
  auto got = refreshActiveOpts(a, true, true, fetch);
  ASSERT_FALSE(got.ok());
  // The flag is cleared on this failure path as well.
  EXPECT_FALSE(a.refresh.load());
  EXPECT_EQ(stateFile(), file);
}

// With no active id (or one of a subscription that is gone) the first subscription is the active
// one, and its refresh is applied to it.
TEST_F(ActiveRefresh, TheFirstSubscriptionStandsInForAMissingActiveID) {
  const std::string fresh = vless("u1", "n1.example", 443, "", "n1");
  app::Sub s;
  s.ID = "s1";
  s.URL = "https://svc.test/sub/user/abc";
  s.Nodes = {vless("u1", "a.example", 443, "", "a")};
  s.ActiveRaw = s.Nodes[0];
  fake.setSubscription(kPath, SubReply{.body = lines({fresh})});
  // An empty id and the id of a missing subscription must both fall back to Subs[0].
  for (const char* active : {"", "gone"}) {
    SCOPED_TRACE(active);
    setSubs({s}, active);
    auto r = refreshActiveOpts(a, false, false, fetch);
    ASSERT_TRUE(r.ok()) << r.error().text();
    tasks.join();
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.state.Subs[0].Nodes, V{fresh});
    // The old host is absent from the feed, so the active link falls to the feed's first link.
    EXPECT_EQ(a.state.Subs[0].ActiveRaw, fresh);
  }
}

TEST_F(ActiveRefresh, ASwitchDuringTheFetchDropsTheFetchedLinks) {
  app::Sub first, second;
  first.ID = "s1";
  first.URL = "https://svc.test/sub/user/slow";
  first.Nodes = {vless("u1", "a.example", 443, "", "a")};
  first.ActiveRaw = first.Nodes[0];
  second.ID = "s2";
  second.Nodes = {vless("u2", "b.example", 443, "", "b")};
  setSubs({first, second}, "s1");
  std::atomic<int> arrived{0};
  base::OneShot release;
  // The handler counts each arrival and then holds its reply until released, so the test knows the
  // fetch is in flight.
  fake.route("GET", "/sub/user/slow", [&](const fakes::FakeRequest&, httplib::Response& res) {
    ++arrived;
    // Capped at 60 s, so a test whose release never fires still ends.
    release.waitFor(60'000);
    res.set_content(lines({vless("u1", "new.example", 443, "", "new")}), "text/plain");
  });
  // Preset to an error, so a refresher that never assigns a result fails the ok check.
  base::Result<RefreshOutcome> got = base::Error("не запущено");
  std::thread refresher([&] { got = refreshActiveOpts(a, true, true, fetch); });
  ASSERT_TRUE(testkit::waitFor([&] { return arrived.load() > 0; }, std::chrono::seconds(30)));
  {
    std::lock_guard lock(a.mu);
    // The active subscription changes while the fetch is held.
    a.state.ActiveID = "s2";
  }
  release.fire();
  refresher.join();
  // The run reports ran, yet the fetched links were for s1, which is no longer active, so both
  // subscriptions must keep their old links.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->ran);
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.state.Subs[0].Nodes, first.Nodes);
  EXPECT_EQ(a.state.Subs[0].ActiveRaw, first.ActiveRaw);
  EXPECT_EQ(a.state.Subs[1].Nodes, second.Nodes);
}

}  // namespace
}  // namespace tolvo::engine
