// The active subscription's refresh and the select action against a live tunnel of the stand-in
// core, with the feed served by the stand-in service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "api/routes.h"
#include "engine/active_refresh.h"
#include "engine/connect.h"
#include "engine/filter.h"
#include "engine_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/service_access.h"
#include "kit/wait.h"
#include "subscription/device_note.h"

namespace tolvo::engine {
namespace {

using fakes::SubReply;
using V = std::vector<std::string>;

// Real time, except that the auto-refresh loop's waits end only when the test lets one pass. It
// counts those waits, so a test knows when the loop has handled a tick and is waiting again. The
// loop's are told by their length: no other wait of a refresh comes near its period.
class TickClock final : public base::Clock {
 public:
  int64_t unixMs() override { return base::systemClock().unixMs(); }
  base::BootTime bootNow() override { return base::systemClock().bootNow(); }
  bool sleepUntil(base::BootTime deadline, std::stop_token stop) override {
    if (deadline - bootNow() < kAutoRefreshEveryMs / 2) return base::systemClock().sleepUntil(deadline, stop);
    std::unique_lock lock(mu_);
    const int turn = ++parked_;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return ticks_ >= turn; });
  }
  void tick() {
    {
      std::lock_guard lock(mu_);
      ++ticks_;
    }
    cv_.notify_all();
  }
  // Whether the loop has begun its n-th wait within a minute.
  bool parked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return parked_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int parked_ = 0, ticks_ = 0;
};

std::string named(const std::string& raw, const std::string& name) {
  return raw.substr(0, raw.rfind('#') + 1) + name;
}

class LiveRefresh : public EngineTest {
 protected:
  static constexpr const char* kPath = "/sub/user/abc";
  static constexpr const char* kURL = "https://svc.test/sub/user/abc";

  LiveRefresh() : ctx{a, "t", {}} {
    a.clock = &ticks;
    a.timings.proxyConfirmMs = 30'000;
    a.state = app::defaultState();
    a.diskWritable = true;
    a.state.Mode = "proxy";
    a.state.RoutingProfile = "bypass-ru";
    a.state.TlsFragment = false;
    app::Sub sub;
    sub.ID = "s1";
    sub.Nodes = {x, y, z};
    sub.Filtered = sub.Nodes;
    sub.ActiveRaw = x;
    a.state.Subs = {sub};
    a.state.SubsNil = false;
    a.state.ActiveID = "s1";
    fetch.access = fakes::accessTo(fake, a.dir, tasks);
    ctx.fetch = fetch;
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
  }
  ~LiveRefresh() override {
    tasks.join();
    (void)stopLockedSafe(a);
    subscription::setDeviceNote("");
    EXPECT_TRUE(fake.unexpected().empty()) << fake.unexpected().front().path;
  }
  // Brings the tunnel up on the active link; the subscription gets its address only afterwards,
  // so the connect itself fetches nothing.
  void connectUp() {
    {
      std::lock_guard lock(a.mu);
      a.state.Subs[0].URL = "";
    }
    a.wantConnected = true;
    // Its three servers answer alike, so a fastest pick could take any of them.
    a.stickActiveRaw = true;
    auto st = connectNow(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    std::lock_guard lock(a.mu);
    a.state.Subs[0].URL = kURL;
  }
  void serve(const V& links) {
    std::string body;
    for (const auto& l : links) body += l + "\n";
    fake.setSubscription(kPath, SubReply{.body = body});
  }
  std::string connected() {
    std::lock_guard lock(a.mu);
    return a.connectedRaw;
  }
  std::string activeRaw() {
    std::lock_guard lock(a.mu);
    return a.state.Subs[0].ActiveRaw;
  }
  std::string status() {
    std::lock_guard lock(a.mu);
    return a.status;
  }
  void setAutoRefresh(bool on) {
    std::lock_guard lock(a.mu);
    a.state.AutoRefresh = on;
  }
  // Starts of the tunnel core itself, leaving out the filter's probe cores.
  size_t tunnelRuns() {
    size_t n = 0;
    for (const auto& r : core.runs()) n += r["argv"][3].get<std::string>().ends_with("/xray.json");
    return n;
  }

  testkit::AcceptingListener s1, s2, s3;
  const std::string x = vless(s1.port()), y = vless(s2.port()), z = vless(s3.port());
  TickClock ticks;
  fakes::FakeService fake;
  fakes::JoinableTasks tasks;
  subscription::SubFetchOptions fetch;
  api::ApiContext ctx;
};

// The loop's rows in turn, each handled before the next is set up: a refresh only while the
// tunnel is up and the option is on, and a reconnect only when the server behind the link changed.
TEST_F(LiveRefresh, TheAutoRefreshLoopFollowsTheServerBehindTheActiveLink) {
  connectUp();
  base::Task loop([this](std::stop_token stop) { autoRefreshLoop(a, stop, fetch); });
  int waits = 1;
  ASSERT_TRUE(ticks.parked(waits));
  auto tickAndWait = [&] {
    ticks.tick();
    ASSERT_TRUE(ticks.parked(++waits));
  };

  serve({named(x, "renamed"), y});
  {
    SCOPED_TRACE("the option is off");
    setAutoRefresh(false);
    tickAndWait();
    EXPECT_TRUE(fake.requestsTo(kPath).empty());
    setAutoRefresh(true);
  }
  {
    SCOPED_TRACE("the tunnel is down");
    {
      std::lock_guard lock(a.mu);
      (void)stopLocked(a);
    }
    tickAndWait();
    EXPECT_TRUE(fake.requestsTo(kPath).empty());
    connectUp();
  }
  {
    SCOPED_TRACE("the feed keeps the server: no reconnect");
    const size_t runs = core.runs().size();
    tickAndWait();
    EXPECT_FALSE(fake.requestsTo(kPath).empty());
    EXPECT_EQ(activeRaw(), named(x, "renamed"));
    EXPECT_EQ(connected(), x);
    EXPECT_EQ(core.runs().size(), runs);
  }
  {
    SCOPED_TRACE("the server is gone: the link moves and the tunnel follows, announced");
    serve({y, z});
    const size_t runs = core.runs().size();
    std::unique_lock hold(a.connectMu);
    ticks.tick();
    ++waits;
    ASSERT_TRUE(testkit::waitFor([&] { return status() == "Сервер подписки сменился — переподключаюсь…"; },
                                 std::chrono::seconds(60)))
        << status();
    EXPECT_EQ(activeRaw(), y);
    hold.unlock();
    ASSERT_TRUE(ticks.parked(waits));
    EXPECT_EQ(connected(), y);
    EXPECT_EQ(core.runs().size(), runs + 1);
    EXPECT_EQ(status().rfind("Подключено · ", 0), 0u) << status();
  }
  loop.stop();
}

// The callers without reconnect (the start-up, the select and refresh actions) move the link but
// never the tunnel; nor does a reconnecting refresh once the tunnel is no longer wanted.
TEST_F(LiveRefresh, WithoutReconnectOrWishTheTunnelStays) {
  connectUp();
  struct Row {
    const char* name;
    bool reconnect, wanted;
  } rows[] = {{"reconnect clear", false, true}, {"no longer wanted", true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    serve({y, z});
    {
      std::lock_guard lock(a.mu);
      a.state.Subs[0].ActiveRaw = x;
      a.status = "до обновления";
    }
    a.wantConnected = r.wanted;
    const size_t runs = core.runs().size();
    auto got = refreshActiveOpts(a, true, r.reconnect, fetch);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(activeRaw(), y);
    EXPECT_EQ(connected(), x);
    EXPECT_EQ(core.runs().size(), runs);
    EXPECT_EQ(status(), "до обновления");
  }
}

// The refresh action's filter task: the real filter over the refreshed feed, then a reconnect only
// where the tunnel must move, and the status it ends with.
TEST_F(LiveRefresh, TheRefreshActionsFilterMovesTheTunnelOnlyWhenItMust) {
  enum class Before { Down, DownWanted, Up, UpFilterBusy, UpServerGone };
  struct Row {
    const char* name;
    Before before;
    bool newCore;
    std::string status;
  } rows[] = {
      {"down, not wanted: no connect", Before::Down, false, "Подписка обновлена · рабочих 3"},
      {"down but wanted: connects", Before::DownWanted, true, "Подписка обновлена · рабочих 3 · смена ключа"},
      {"up, the pick on its link: no new core", Before::Up, false,
       "Подписка обновлена · рабочих 3 · туннель без разрыва"},
      {"the filter fails: no connect", Before::UpFilterBusy, false,
       "Подписка обновлена · фильтр: фильтр уже выполняется"},
      // Last: its server stays closed.
      {"up, its server gone: moves to the pick", Before::UpServerGone, true,
       "Подписка обновлена · рабочих 2 · смена ключа"},
  };
  auto corePid = [&] {
    std::lock_guard lock(a.mu);
    return a.proc ? a.proc->pid() : 0;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    (void)stopLockedSafe(a);
    a.wantConnected = false;
    {
      std::lock_guard lock(a.mu);
      a.state.Subs[0].URL = kURL;
      a.state.Subs[0].Nodes = {x, y, z};
      a.state.Subs[0].Filtered = {x, y, z};
      a.state.Subs[0].ActiveRaw = x;
    }
    serve({x, y, z});
    const bool up = r.before != Before::Down && r.before != Before::DownWanted;
    if (up) connectUp();
    a.wantConnected = r.before != Before::Down;
    if (r.before == Before::UpServerGone) s1.close();
    const size_t runs = tunnelRuns();
    const int pid = corePid();

    std::optional<FilterClaim> held = r.before == Before::UpFilterBusy ? FilterClaim::take() : std::nullopt;
    api::Request req;
    req.method = "POST";
    req.body = "{}";
    api::Reply res;
    api::handleRefresh(ctx, req, res);
    tasks.join();
    held.reset();

    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"filtering\":true,\"ok\":true}\n");
    EXPECT_EQ(status(), r.status);
    EXPECT_EQ(tunnelRuns(), runs + (r.newCore ? 1 : 0));
    EXPECT_FALSE(a.stickActiveRaw.load());
    EXPECT_EQ(a.alive.load(), up || r.newCore);
    if (r.newCore) {
      EXPECT_EQ(connected(), activeRaw());
    } else if (up) {
      EXPECT_EQ(corePid(), pid);
      EXPECT_EQ(connected(), x);
    }
    if (r.before == Before::UpServerGone) {
      EXPECT_NE(connected(), x);
    }
  }
}

TEST_F(LiveRefresh, SelectReconnectsOnlyToAnotherEndpointAndKeepsTheChoice) {
  connectUp();
  serve({x, y, z});
  auto select = [&](const std::string& raw) {
    api::Request req;
    req.method = "POST";
    req.body = base::dumpJSON(base::Json{{"raw", raw}}, -1);
    api::Reply res;
    api::handleSelect(ctx, req, res);
    tasks.join();
    return res;
  };
  {
    SCOPED_TRACE("the running link's endpoint");
    const size_t runs = core.runs().size();
    api::Reply res = select(named(x, "другое имя"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true,\"reconnected\":false}\n");
    EXPECT_EQ(core.runs().size(), runs);
    EXPECT_EQ(connected(), x);
  }
  {
    SCOPED_TRACE("another endpoint, with a faster link in the table");
    {
      std::lock_guard lock(a.mu);
      a.state.PreferFastest = true;
      a.latMs = {{x, 200}, {y, 150}, {z, 5}};
    }
    const size_t runs = core.runs().size();
    api::Reply res = select(y);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"ok\":true,\"reconnected\":true}\n");
    EXPECT_EQ(core.runs().size(), runs + 1);
    EXPECT_EQ(connected(), y);
    EXPECT_FALSE(a.stickActiveRaw.load());
    // The background refresh continued the link now connected.
    EXPECT_FALSE(fake.requestsTo(kPath).empty());
    EXPECT_EQ(activeRaw(), y);
  }
}

}  // namespace
}  // namespace tolvo::engine
