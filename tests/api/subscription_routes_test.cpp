// The subscription routes through the real control API server, over an App in a temporary HOME
// that reaches the stand-in service through its connect map.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "app/sealed_state.h"
#include "base/files.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "fakes/service_access.h"
#include "kit/engine_harness.h"
#include "kit/temp_home.h"
#include "subscription/device_note.h"

namespace tolvo::api {
namespace {

using fakes::SubReply;

// Builds a reality VLESS link on port 443. The user defaults to one fixed id, so links differ only
// by host and name.
std::string vless(const std::string& host, const std::string& name,
                  const std::string& user = "11111111-2222-3333-4444-555555555555") {
  return "vless://" + user + "@" + host + ":443?security=reality&pbk=k&sid=ab#" + name;
}

// A feed of n VLESS links on hosts named after prefix, and one Hysteria2 link.
std::vector<std::string> feedOf(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(vless(prefix + std::to_string(i) + ".example", prefix + std::to_string(i)));
  // The Hysteria2 link comes last, so feedOf(p, n) has n + 1 entries; for example feedOf("a", 8)
  // gives the 9 nodes reported by the add.
  out.push_back("hy2://u:secret@" + prefix + "-hy.example:443?sni=hy.example#" + prefix + "-hy");
  return out;
}

// One link per line, with a trailing newline after the last one, as the body the fake service
// returns.
std::string lines(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& l : links) out += l + "\n";
  return out;
}

// Members are destroyed in reverse order: tasks, then api, then fake, then home. The destructor
// body runs first and joins the tasks, so no task outlives the server, and the temporary HOME
// outlives everything that uses the App directory.
class SubscriptionRoutes : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/sub/user/abc";
  static constexpr const char* kURL = "https://svc.test/sub/user/abc";
  // The filter's error where no core is installed and nothing can download one.
  inline static const std::string kNoCore = "xray: не удалось скачать xray: нет загрузчика";

  // Points the App at its directory under the temporary HOME and creates it with mode 0700. It
  // marks the disk writable, sends fetches to the fake service through accessTo with the task set,
  // and makes registration answer 200.
  SubscriptionRoutes() {
    app::App& a = api.a;
    a.dir = app::appDir();
    EXPECT_TRUE(base::ensureDir(a.dir, 0700).ok());
    a.diskWritable = true;
    api.ctx.fetch.access = fakes::accessTo(fake, a.dir, tasks);
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
    // A 10 MiB body takes its time under a sanitizer on a loaded machine.
    api.client->set_read_timeout(120);
  }
  // Joins background tasks before checking and clears the device note so it does not carry over to
  // later tests. It then reports the path of the first request the fake service lists as
  // unexpected.
  ~SubscriptionRoutes() override {
    tasks.join();
    subscription::setDeviceNote("");
    EXPECT_TRUE(fake.unexpected().empty()) << fake.unexpected().front().path;
  }

  // Sends the body as JSON with the token header, and returns the raw result so callers can
  // inspect any status.
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Headers h{{"X-TOLVO-Token", ApiServerFixture::kToken}};
    return api.client->Post(path.c_str(), h, body, "application/json");
  }
  // Expects the given status and returns the parsed body, or an empty Json when the call failed or
  // the body is not JSON.
  base::Json postJSON(const std::string& path, const base::Json& body, int status = 200) {
    auto r = post(path, base::dumpJSON(body, -1));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    return base::parseJSON(r->body).valueOr(base::Json());
  }
  base::Json state() {
    auto r = api.call("GET", "/api/state");
    EXPECT_TRUE(r && r->status == 200);
    return r ? base::parseJSON(r->body).valueOr(base::Json()) : base::Json();
  }
  // Returns the saved state file's bytes, or an empty string if none exists. Tests compare it
  // before and after a request to show that a refusal wrote nothing.
  std::string stateFile() {
    const std::string path = base::joinPath(api.a.dir, "state.json.enc");
    return base::pathExists(path) ? home.read(".tolvo-vpn-client/state.json.enc") : "";
  }
  // The in-memory state as JSON, read under the lock.
  base::Json memory() {
    std::lock_guard lock(api.a.mu);
    return app::stateToJson(api.a.state);
  }
  std::string status() {
    std::lock_guard lock(api.a.mu);
    return api.a.status;
  }
  // headers is taken by value so the profile-title header can be appended before the reply is
  // installed for path.
  void serve(const std::vector<std::string>& links, const std::string& title = "Моя подписка",
             const std::string& path = kPath, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("profile-title", title);
    fake.setSubscription(path, SubReply{.headers = headers, .body = lines(links)});
  }
  // Label is "L-" plus the id, and ActiveRaw is the first node, or empty when there are no nodes.
  app::Sub sub(const std::string& id, const std::string& url, std::vector<std::string> nodes) {
    app::Sub s;
    s.ID = id;
    s.URL = url;
    s.Label = "L-" + id;
    s.Nodes = std::move(nodes);
    s.ActiveRaw = s.Nodes.empty() ? "" : s.Nodes.front();
    return s;
  }
  // Saves the state under the lock, so the file on disk matches memory before each case. An ASSERT
  // in a void helper returns only from the helper.
  void setSubs(std::vector<app::Sub> subs, const std::string& activeID) {
    std::lock_guard lock(api.a.mu);
    api.a.state.Subs = std::move(subs);
    api.a.state.SubsNil = false;
    api.a.state.ActiveID = activeID;
    ASSERT_TRUE(api.a.saveErr().ok());
  }

  testkit::TempHome home;
  fakes::FakeService fake;
  ApiServerFixture api;
  fakes::JoinableTasks tasks;
};

// Each refused add must answer with its cause and leave memory and the state file untouched.
// Plain-text refusals end with a newline. The device limit alone answers 403 with JSON that holds
// the code, the trimmed error text and the cabinet URL, with its keys in alphabetical order.
TEST_F(SubscriptionRoutes, AddRefusalsNameTheirCause) {
  setSubs({sub("s1", "", feedOf("a", 1))}, "s1");
  fake.setSubscription("/sub/user/junk", SubReply{.body = "vless://not-a-link\nhy2://\n"});
  fake.setSubscription("/sub/user/down", SubReply{.status = 500, .body = "down"});
  fake.setSubscription("/sub/user/full", SubReply::refusal("device_limit", "  Все 3 слота заняты  ",
                                                           "https://svc.test/app/cabinet"));
  struct Case {
    const char* name;
    base::Json body;
    int status;
    std::string reply;
  } cases[] = {
      {"nothing", base::Json::object(), 400, "Нужна ссылка\n"},
      {"blank texts", {{"url", "  "}, {"content", "\n"}}, 400, "Нужна ссылка\n"},
      {"a file without an address",
       {{"content", "# мои ключи\nпросто текст\n"}},
       400,
       "В файле нет ссылки подписки\n"},
      {"text the fetch cannot place",
       {{"url", "что-то"}},
       400,
       "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret\n"},
      {"a link that does not parse", {{"url", "vless://broken"}}, 400, "В подписке нет серверов\n"},
      {"a feed without a server that parses",
       {{"url", "https://svc.test/sub/user/junk"}},
       400,
       "В подписке нет серверов\n"},
      {"the service fails", {{"url", "https://svc.test/sub/user/down"}}, 400, ""},
      {"the device limit",
       {{"url", "https://svc.test/sub/user/full"}},
       403,
       R"({"cabinet_url":"https://svc.test/app/cabinet","code":"device_limit","error":"Все 3 слота заняты","ok":false})"
       "\n"},
  };
  // Snapshot of disk and memory taken before any attempt.
  const std::string file = stateFile();
  const base::Json before = memory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/add", base::dumpJSON(c.body, -1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A failed race answers with the error of its last candidate, whichever that was.
    if (c.reply.empty()) {
      EXPECT_GT(base::trim(r->body).size(), 0u);
    } else {
      EXPECT_EQ(r->body, c.reply);
    }
    // The Content-Type follows the status: JSON only for 403, plain text otherwise.
    const char* type = c.status == 403 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
    EXPECT_EQ(r->get_header_value("Content-Type"), type);
  }
  // Waits for any background work the attempts started before comparing the state.
  tasks.join();
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(stateFile(), file);
}

TEST_F(SubscriptionRoutes, AddStoresTheFeedItsPoolAndActiveLink) {
  const auto feed = feedOf("a", 8);
  // An expiry forty days ahead, in Unix seconds.
  const int64_t expire = base::systemClock().unixMs() / 1000 + 40 * 86400;
  serve(feed, "Моя подписка", kPath,
        {{"subscription-userinfo", "upload=1; download=2; total=1000; expire=" + std::to_string(expire)}});
  // The address is padded with spaces, which the add trims.
  auto reply = post("/api/add", R"({"url":" https://svc.test/sub/user/abc "})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  // nodes counts all 9 links, the 8 VLESS links plus the Hysteria2 one.
  EXPECT_EQ(reply->body, "{\"filtering\":true,\"nodes\":9,\"ok\":true}\n");
  tasks.join();

  base::Json st = state();
  ASSERT_EQ(st["subs"].size(), 1u) << st.dump();
  const base::Json& s = st["subs"][0];
  EXPECT_EQ(st["active_id"], s["id"]);
  EXPECT_EQ(s["label"], "Моя подписка");
  EXPECT_EQ(s["nodes"], base::Json(feed));
  EXPECT_EQ(s["expire_at"], expire);
  // Used bytes are upload plus download: 1 + 2 = 3.
  EXPECT_EQ(s["used_bytes"], 3);
  EXPECT_EQ(s["total_bytes"], 1000);
  // One sidecar and six other links of the feed, the active one among them.
  ASSERT_EQ(s["filtered"].size(), 7u) << s.dump();
  int sidecars = 0;
  for (const auto& l : s["filtered"]) {
    // Every pool entry must be a link of the feed.
    EXPECT_NE(std::find(feed.begin(), feed.end(), l.get<std::string>()), feed.end());
    sidecars += l.get<std::string>().starts_with("hy2://");
  }
  EXPECT_EQ(sidecars, 1);
  EXPECT_NE(std::find(s["filtered"].begin(), s["filtered"].end(), s["active_raw"]), s["filtered"].end());
  // The top-level nodes list the 7 links of the pool, not the 9 of the feed.
  EXPECT_EQ(st["nodes"].size(), 7u);
  EXPECT_EQ(st["selected"], s["active_raw"]);
  // No core is installed here, so the filter fails at once and the pool above stays.
  EXPECT_EQ(status(), "Сохранено: Моя подписка · серверов 9 · фильтр: " + kNoCore);
  // The address really reached the fake service at its path.
  EXPECT_FALSE(fake.requestsTo(kPath).empty());

  // A file brings in another subscription through the address it holds.
  const auto other = feedOf("b", 2);
  serve(other, "Из файла", "/sub/user/zzz");
  // The content holds a profile-title comment and an address. The address is fetched, and the
  // label comes from the served title, as the status below shows, not from the file's comment
  // line.
  reply = post(
      "/api/add",
      base::dumpJSON(base::Json{{"content", "#profile-title: файл\nhttps://svc.test/sub/user/zzz\n"}}, -1));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  // 3 nodes are the 2 VLESS links plus the Hysteria2 one.
  EXPECT_EQ(reply->body, "{\"filtering\":true,\"nodes\":3,\"ok\":true}\n");
  tasks.join();
  st = state();
  ASSERT_EQ(st["subs"].size(), 2u);
  EXPECT_EQ(st["subs"][1]["nodes"], base::Json(other));
  // The newly added subscription becomes the active one.
  EXPECT_EQ(st["active_id"], st["subs"][1]["id"]);
  EXPECT_EQ(status(), "Сохранено: Из файла · серверов 3 · фильтр: " + kNoCore);
  // Both are on disk.
  auto stored = app::peekState(api.a.dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Subs.size(), 2u);
}

// What users paste from a web page or a messenger: no-break and ideographic spaces around it.
TEST_F(SubscriptionRoutes, AddTakesInputWrappedInUnicodeSpace) {
  serve(feedOf("a", 2));
  const std::string link = vless("one.example", "Один");
  struct Case {
    const char* name;
    base::Json body;
    std::vector<std::string> nodes;
  } cases[] = {
      {"a subscription address", {{"url", "\u00A0https://svc.test/sub/user/abc\u3000"}}, feedOf("a", 2)},
      {"a share link", {{"url", "\u00A0" + link + "\u00A0\u2028"}}, {link}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    postJSON("/api/add", c.body);
    tasks.join();
    base::Json st = state();
    ASSERT_FALSE(st["subs"].empty());
    // Each add appends one subscription, checked as the last one, which becomes active.
    EXPECT_EQ(st["subs"].back()["nodes"], base::Json(c.nodes));
    EXPECT_EQ(st["active_id"], st["subs"].back()["id"]);
  }
  // Two adds of different inputs give two subscriptions.
  EXPECT_EQ(state()["subs"].size(), 2u);
}

TEST_F(SubscriptionRoutes, AddingTheSameSubscriptionAgainKeepsItsFirstRecord) {
  const int64_t expire = base::systemClock().unixMs() / 1000 + 40 * 86400;
  // Usage is 5 + 5 = 10 bytes of 500.
  serve(feedOf("a", 3), "Первая", kPath,
        {{"subscription-userinfo", "upload=5; download=5; total=500; expire=" + std::to_string(expire)}});
  postJSON("/api/add", {{"url", kURL}});
  serve(feedOf("x", 1), "Другая", "/sub/user/other");
  // Adding a second subscription makes it active; the re-add below must still find the first one.
  postJSON("/api/add", {{"url", "https://svc.test/sub/user/other"}});
  tasks.join();
  const base::Json first = state()["subs"][0];

  // The same subscriber's address on a panel address: the service now answers without usage.
  const auto fresh = feedOf("n", 2);
  serve(fresh, "Вторая");
  // Another host with the same path; the fake serves by path, so it answers with the fresh feed
  // and no userinfo header.
  postJSON("/api/add", {{"url", "http://192.0.2.11/sub/user/abc"}});
  tasks.join();
  const base::Json st = state();
  ASSERT_EQ(st["subs"].size(), 2u) << st.dump();
  const base::Json& again = st["subs"][0];
  EXPECT_EQ(again["id"], first["id"]);
  // With no usage in the new reply, the first record's expiry and usage stay, while nodes and
  // label come from the new feed.
  EXPECT_EQ(again["expire_at"], expire);
  EXPECT_EQ(again["used_bytes"], 10);
  EXPECT_EQ(again["total_bytes"], 500);
  EXPECT_EQ(again["nodes"], base::Json(fresh));
  EXPECT_EQ(again["label"], "Вторая");
  // The address that answered this time.
  EXPECT_TRUE(again["url"].get<std::string>().ends_with("/sub/user/abc")) << again["url"];
  // The matched first record becomes active again.
  EXPECT_EQ(st["active_id"], first["id"]);
  // The new pool holds only links of the fresh feed.
  for (const auto& l : again["filtered"])
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), l.get<std::string>()), fresh.end());
}

TEST_F(SubscriptionRoutes, TheAddsFilterShowsWhileItRunsAndWhyItFailed) {
  serve(feedOf("a", 2));
  std::atomic<bool> downloading{false};
  base::OneShot release;
  // The download hook blocks for up to 60 seconds until released and then fails. This lets the
  // status be read both while the filter waits and after it fails.
  api.a.coreProvisioning.download = [&](const std::string&, const std::string&, const std::string&) {
    downloading = true;
    release.waitFor(60'000);
    return base::Status(base::Error("нет сети"));
  };
  // The add answers before the filter has finished.
  EXPECT_EQ(postJSON("/api/add", {{"url", kURL}}),
            (base::Json{{"filtering", true}, {"nodes", 3}, {"ok", true}}));
  // The filter waits for its core; the status says what was saved and that the filter runs.
  ASSERT_TRUE(testkit::waitFor([&] { return downloading.load(); }, std::chrono::seconds(60)));
  // While the filter runs, the count comes before the word; after it ends, the word comes first.
  EXPECT_EQ(status(), "Сохранено: Моя подписка · 3 серверов · фильтр…");
  // Releasing the hook makes the download fail with its error, which ends the final status.
  release.fire();
  tasks.join();
  EXPECT_EQ(status(),
            "Сохранено: Моя подписка · серверов 3 · фильтр: xray: не удалось скачать xray: нет сети");
  // The pool the add stored stays.
  const base::Json s = state()["subs"][0];
  // After the failed filter, the pool the add stored holds all 3 links.
  EXPECT_EQ(s["filtered"].size(), 3u) << s.dump();
}

// With the stand-in core, the filter probes the added links for real.
TEST_F(SubscriptionRoutes, WhatTheAddsFilterKeepsBecomesThePool) {
  // The core is installed under the temporary HOME and is steered through the core-control file.
  fakes::installFakeXray(home.path());
  fakes::FakeXrayControl core(home.file("core-control"));
  testkit::LoopbackInternet net(home.file("net"));
  core.set("targets", net.coreTargets());
  // Probe targets on loopback, three paths each answering at /204.
  api.a.probeTargets = net.targets("/204", {"/204", "/204", "/204"});
  // The stand-in core can take seconds to listen under a sanitizer; the wait ends when it does.
  api.a.timings.probePortWaitMs = 30'000;
  // Two ports accept and one refuses, so only a1 and a2 should pass the probe.
  testkit::AcceptingListener up1, up2;
  testkit::RefusingPort down;
  auto onLoopback = [](int port, const std::string& name) {
    return "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(port) +
           "?security=reality&pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#" + name;
  };
  const std::string a1 = onLoopback(up1.port(), "a1"), gone = onLoopback(down.port(), "gone"),
                    a2 = onLoopback(up2.port(), "a2");
  serve({a1, gone, a2});
  postJSON("/api/add", {{"url", kURL}});
  tasks.join();

  // The status reports two working links.
  EXPECT_EQ(status(), "Сохранено: Моя подписка · рабочих 2");
  const base::Json s = state()["subs"][0];
  ASSERT_EQ(s["filtered"].size(), 2u) << s.dump();
  const std::set<std::string> kept = {s["filtered"][0], s["filtered"][1]};
  EXPECT_EQ(kept, (std::set<std::string>{a1, a2}));
  EXPECT_TRUE(kept.count(s["active_raw"].get<std::string>())) << s["active_raw"];
  // nodes keep all three links in feed order, including the one that failed.
  EXPECT_EQ(s["nodes"], base::Json({a1, gone, a2}));
  auto stored = app::peekState(api.a.dir);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Subs.size(), 1u);
  // The saved pool equals the one shown in the view.
  EXPECT_EQ(base::Json(stored->Subs[0].Filtered), s["filtered"]);
}

// Remove takes the active subscription, or the first one when ActiveID names none. Removing the
// last subscription also clears the three account tokens, while the control origins stay.
TEST_F(SubscriptionRoutes, RemoveTakesTheActiveSubscription) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string active;
    std::vector<std::string> left;
    std::string activeAfter;
  } cases[] = {
      {"the active of two", {"s1", "s2"}, "s2", {"s1"}, "s1"},
      {"the first, which a stale id leaves active", {"s1", "s2"}, "gone", {"s2"}, "s2"},
      {"the last one", {"s1"}, "s1", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<app::Sub> subs;
    for (const auto& id : c.ids) subs.push_back(sub(id, "", feedOf(id, 1)));
    // Saving here makes the file exist, so the state read back reflects the remove.
    setSubs(subs, c.active);
    {
      // Set in memory only; the remove's own save writes them to disk.
      std::lock_guard lock(api.a.mu);
      api.a.state.TolvoPublicID = "pub";
      api.a.state.TolvoAccess = "acc";
      api.a.state.TolvoRefresh = "ref";
      api.a.state.ControlOrigins = {"https://svc.test"};
      api.a.state.LastGoodControlOrigin = "https://svc.test";
    }
    EXPECT_EQ(postJSON("/api/remove", base::Json::object()), (base::Json{{"ok", true}}));
    EXPECT_EQ(status(), "Подписка удалена");
    auto stored = app::peekState(api.a.dir);
    ASSERT_TRUE(stored);
    std::vector<std::string> left;
    for (const auto& s : stored->Subs) left.push_back(s.ID);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(stored->ActiveID, c.activeAfter);
    const bool last = c.left.empty();
    EXPECT_EQ(stored->TolvoPublicID, last ? "" : "pub");
    EXPECT_EQ(stored->TolvoAccess, last ? "" : "acc");
    EXPECT_EQ(stored->TolvoRefresh, last ? "" : "ref");
    EXPECT_EQ(stored->ControlOrigins, std::vector<std::string>{"https://svc.test"});
    EXPECT_EQ(stored->LastGoodControlOrigin, "https://svc.test");
    if (last) {
      const base::Json st = state();
      EXPECT_EQ(st["subs"], base::Json::array());
      EXPECT_EQ(st["active_id"], "");
      EXPECT_EQ(st["nodes"], base::Json::array());
    }
  }

  // Nothing left to remove: refused, and nothing is written.
  api.a.setStatus("прежний статус");
  const std::string file = stateFile();
  auto r = post("/api/remove", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Нет активной подписки\n");
  EXPECT_EQ(stateFile(), file);
  EXPECT_EQ(status(), "прежний статус");
}

// Every case starts with s2 active and stale account fields. Select must reset DevicesUsed to -1,
// IpLimit to 0, BlockReason to empty and the GB fields to 0, and take expiry and usage from the
// chosen subscription. s1 has none of these, so its values are 0.
TEST_F(SubscriptionRoutes, SelectRebuildsTheAccountOfTheChosenSubscription) {
  const int64_t now = base::systemClock().unixMs() / 1000;
  app::Sub a1 = sub("s1", "", feedOf("a", 2));
  app::Sub b1 = sub("s2", "", feedOf("b", 2));
  // The spaces around the label are trimmed in AccountName.
  b1.Label = "  Вторая  ";
  // Five days ahead minus a minute; DaysLeft comes out as 5, so the part of a day counts as a
  // whole one.
  b1.ExpireAt = now + 5 * 86400 - 60;
  // 1 GiB used of 4 GiB.
  b1.UsedBytes = 1073741824;
  b1.TotalBytes = 4 * 1073741824LL;
  struct Case {
    const char* name;
    base::Json body;
    std::string active;
    std::string accountName;
    int64_t daysLeft;
    std::string s2Raw;
  } cases[] = {
      {"another subscription", {{"sub_id", "s2"}}, "s2", "Вторая", 5, b1.ActiveRaw},
      {"a link of the active one", {{"raw", b1.Nodes[1]}}, "s2", "Вторая", 5, b1.Nodes[1]},
      {"an empty body rebuilds only the account", base::Json::object(), "s2", "Вторая", 5, b1.ActiveRaw},
      {"back to the first", {{"sub_id", "s1"}}, "s1", "L-s1", 0, b1.ActiveRaw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSubs({a1, b1}, "s2");
    {
      std::lock_guard lock(api.a.mu);
      api.a.state.DevicesUsed = 3;
      api.a.state.IpLimit = 5;
      api.a.state.BlockReason = "старая причина";
      api.a.state.ExpireAt = 1;
      api.a.state.DaysLeft = 99;
      api.a.state.UsedGb = 7;
      api.a.state.TrafficGb = 8;
    }
    EXPECT_EQ(postJSON("/api/select", c.body), (base::Json{{"ok", true}, {"reconnected", false}}));
    tasks.join();
    auto stored = app::peekState(api.a.dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ActiveID, c.active);
    // Selecting by raw changes s2's ActiveRaw to its second link; the other cases keep the first.
    EXPECT_EQ(stored->Subs[1].ActiveRaw, c.s2Raw);
    EXPECT_EQ(stored->Subs[0].ActiveRaw, a1.ActiveRaw);
    EXPECT_EQ(stored->DevicesUsed, -1);
    EXPECT_EQ(stored->IpLimit, 0);
    EXPECT_EQ(stored->BlockReason, "");
    EXPECT_EQ(stored->AccountName, c.accountName);
    EXPECT_EQ(stored->DaysLeft, c.daysLeft);
    EXPECT_EQ(stored->ExpireAt, c.active == "s2" ? b1.ExpireAt : 0);
    EXPECT_EQ(stored->UsedBytes, c.active == "s2" ? b1.UsedBytes : 0);
    EXPECT_EQ(stored->TotalBytes, c.active == "s2" ? b1.TotalBytes : 0);
    EXPECT_EQ(stored->UsedGb, 0);
    EXPECT_EQ(stored->TrafficGb, 0);
  }

  // An id that no subscription has is refused before anything changes.
  const std::string file = stateFile();
  const base::Json before = memory();
  auto r = post("/api/select", R"({"sub_id":"nobody","raw":"vless://x@y:1#z"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Подписка не найдена\n");
  tasks.join();
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(stateFile(), file);
}

TEST_F(SubscriptionRoutes, RefreshReplacesTheFeedOrRefusesWithItsCause) {
  const auto old = feedOf("a", 3);
  setSubs({sub("s1", kURL, old)}, "s1");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string refusal;  // empty: any text
  } cases[] = {
      {"another refresh runs", [&] { api.a.refresh = true; }, "Подписка уже обновляется\n"},
      {"the service fails", [&] { fake.setSubscription(kPath, SubReply{.status = 502, .body = "x"}); }, ""},
      {"no server parses", [&] { fake.setSubscription(kPath, SubReply{.body = "vless://broken\n"}); },
       "Пустая подписка\n"},
  };
  // The setups accumulate: the service stays failing for the case after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string file = stateFile();
    const size_t asked = fake.requestsTo(kPath).size();
    auto r = post("/api/refresh", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    if (c.refusal.empty()) {
      EXPECT_GT(base::trim(r->body).size(), 0u);
    } else {
      EXPECT_EQ(r->body, c.refusal);
    }
    tasks.join();
    EXPECT_EQ(stateFile(), file);
    EXPECT_EQ(state()["subs"][0]["nodes"], base::Json(old));
    // Clears the flag the first case set, so the later cases reach the fetch. While the flag was
    // set, no request may have reached the service.
    if (api.a.refresh.exchange(false)) {
      EXPECT_EQ(fake.requestsTo(kPath).size(), asked);
    }
  }

  const auto fresh = feedOf("n", 4);
  serve(fresh, "Обновлённая");
  // A good feed replaces the nodes and the label, and the filter starts.
  EXPECT_EQ(postJSON("/api/refresh", base::Json::object()), (base::Json{{"filtering", true}, {"ok", true}}));
  tasks.join();
  const base::Json st = state();
  EXPECT_EQ(st["subs"][0]["nodes"], base::Json(fresh));
  EXPECT_EQ(st["subs"][0]["label"], "Обновлённая");
  EXPECT_EQ(status(), "Подписка обновлена · фильтр: " + kNoCore);
  // The refresh flag is down again after a finished refresh.
  EXPECT_FALSE(api.a.refresh.load());

  // With no subscriptions left, there is nothing to refresh and the request is refused.
  setSubs({}, "");
  auto r = post("/api/refresh", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Нет активной подписки\n");
}

}  // namespace
}  // namespace tolvo::api
