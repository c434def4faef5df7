/*
 * Tests for the GET /api/state route of the control API server, run through ApiServerFixture,
 * which gives the App as `a` with its mutex `a.mu`, the `call` helper, the server and the token.
 * Each test edits App fields under `a.mu` and then asks the server for the state. It compares the
 * JSON reply either with fixed values or with stateViewLocked(a), dumped compactly with a trailing
 * newline and computed under the same lock. SlowReader is a client with a small receive buffer. It
 * keeps a large reply partly unsent on the server, so a second request can run while the first
 * reply is still in flight.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "api_fixture.h"
#include "base/json.h"
#include "subscription/device_note.h"

namespace tolvo::api {
namespace {

// Joins gtest with ApiServerFixture, so tests reach the App as `a` and the server through call().
class StateView : public ::testing::Test, public ApiServerFixture {
 protected:
  // Uses EXPECT rather than ASSERT, so a failed call, a status other than 200 or a body that is
  // not JSON marks the test failed while the test still runs its own checks.
  base::Json fetch() {
    auto res = call("GET", "/api/state");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto j = base::parseJSON(res->body);
    EXPECT_TRUE(j.ok()) << res->body;
    // Falls back to a default Json when parsing failed, so the caller always gets a value to
    // index.
    return j.valueOr(base::Json());
  }
};

// Checks the exact key order of the view for a fresh App with no tunnel, then the defaults of the
// keys whose starting values matter.
TEST_F(StateView, EveryKeyInOrderForAStoppedClient) {
  const std::vector<std::string> keys = {"subs",
                                         "active_id",
                                         "sysproxy",
                                         "bypass_ru",
                                         "auto_refresh",
                                         "prefer_fastest",
                                         "auto_update",
                                         "auto_start",
                                         "mode",
                                         "routing_profile",
                                         "auto_connect",
                                         "tun_supported",
                                         "tun_caps",
                                         "status",
                                         "running",
                                         "nodes",
                                         "selected",
                                         "connected",
                                         "platform",
                                         "latency_ms",
                                         "app_version",
                                         "app_version_name",
                                         "expire_at",
                                         "days_left",
                                         "used_gb",
                                         "traffic_gb",
                                         "account_enabled",
                                         "block_reason",
                                         "devices_used",
                                         "ip_limit",
                                         "cabinet_url",
                                         "account_name",
                                         "account_chip",
                                         "account_plan",
                                         "account_expiry",
                                         "account_devices",
                                         "account_traffic",
                                         "quota_pct",
                                         "account_admin",
                                         "auto_failover",
                                         "tls_fragment",
                                         "allow_udp",
                                         "allow_tcp",
                                         "confirm_disconnect",
                                         "connected_at_ms",
                                         "session_up",
                                         "session_down",
                                         "underlay",
                                         "metered"};
  base::Json j = fetch();
  std::vector<std::string> got;
  // The expected list is not alphabetical, so this passes only if base::Json keeps keys in the
  // order they were inserted.
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // A fresh state renders subs as null, not as an empty array;
  // EmptyListAfterTheLastSubscriptionWasRemoved shows the [] case.
  EXPECT_TRUE(j["subs"].is_null());
  EXPECT_EQ(j["nodes"], base::Json::array());
  EXPECT_EQ(j["selected"], "");
  EXPECT_EQ(j["connected"], "");
  EXPECT_EQ(j["status"], "Отключено");
  EXPECT_EQ(j["platform"], "Linux");
  EXPECT_EQ(j["app_version"], 146);
  EXPECT_EQ(j["app_version_name"], "2.5.115");
  EXPECT_EQ(j["tun_supported"], true);
  // devices_used starts at -1 rather than 0.
  EXPECT_EQ(j["devices_used"], -1);
  // All three session counters are zero before any connection, and the streamed key names the
  // counter that failed.
  for (const char* zero : {"connected_at_ms", "session_up", "session_down"}) EXPECT_EQ(j[zero], 0) << zero;
  EXPECT_EQ(j["underlay"], "");
}

// Each step changes one thing that a view built for an earlier reply could still hold. The step
// also sets a.status to a text that names the step. The reply must equal, byte for byte, the view
// dumped under the lock just before. Finding the step name in the body shows that the reply was
// not built from an earlier state.
TEST_F(StateView, EachReplyFollowsTheStateItWasAskedIn) {
  const std::string a1 = "vless://00000000-0000-0000-0000-000000000001@a.example:443?security=tls#a";
  const std::string b1 = "vless://00000000-0000-0000-0000-000000000002@b.example:443?security=tls#b";
  const std::string b2 = "vless://00000000-0000-0000-0000-000000000002@b2.example:443?security=tls#b";
  {
    // Two subscriptions with one link each; SubsNil is false so subs renders as a list.
    std::lock_guard lock(a.mu);
    a.state.SubsNil = false;
    a.state.Subs = {{.ID = "1", .URL = "https://one.example/s", .Nodes = {a1}},
                    {.ID = "2", .URL = "https://two.example/s", .Nodes = {b1}}};
  }
  struct Step {
    const char* name;
    std::function<void(app::State&)> change;
  };
  // Steps apply cumulatively in this order: the active id, a link replaced at the same index, the
  // Filtered pool, a label, ActiveRaw, then latMs entries that are added, changed, keyed by a link
  // holding < & > characters, and cleared. The last two steps empty the list and then set SubsNil.
  const Step steps[] = {
      {"nothing changed", [](app::State&) {}},
      {"another active subscription", [](app::State& s) { s.ActiveID = "2"; }},
      {"a link replaced in place", [&](app::State& s) { s.Subs[1].Nodes[0] = b2; }},
      {"a working pool set", [&](app::State& s) { s.Subs[1].Filtered = {b2}; }},
      {"a label", [](app::State& s) { s.Subs[0].Label = "Жук"; }},
      {"a chosen link", [&](app::State& s) { s.Subs[1].ActiveRaw = b2; }},
      {"a link timed", [&](app::State&) { a.latMs[b2] = 42; }},
      {"a time changed", [&](app::State&) { a.latMs[b2] = -1; }},
      {"a time of a link with markup", [&](app::State&) { a.latMs["vless://x@h#<&>"] = 7; }},
      {"the times forgotten", [&](app::State&) { a.latMs.clear(); }},
      {"an option", [](app::State& s) { s.Mode = "tun"; }},
      {"the list emptied", [](app::State& s) { s.Subs.clear(); }},
      {"no list at all", [](app::State& s) { s.SubsNil = true; }},
  };
  for (const auto& step : steps) {
    std::string want;
    {
      std::lock_guard lock(a.mu);
      step.change(a.state);
      a.status = std::string("после: ") + step.name;
      // Indent -1 gives the compact form the server sends; the server's body ends with a newline,
      // which is appended here.
      want = base::dumpJSON(stateViewLocked(a), -1) + "\n";
    }
    auto res = call("GET", "/api/state");
    ASSERT_TRUE(res) << step.name;
    EXPECT_EQ(res->body, want) << step.name;
    // The status text carries the step name, so a reply left over from the previous step would
    // fail this check.
    EXPECT_NE(res->body.find(step.name), std::string::npos) << step.name;
  }
}

// A client that reads slowly: a small receive buffer keeps most of a large reply on the server's
// side, still to be sent, for as long as the client wants.
class SlowReader {
 public:
  // The socket is made and connected here; ok_ records whether connect succeeded, and ask() sends
  // nothing without it. SO_RCVBUF is set before connect because the receive window is agreed on
  // during the handshake.
  explicit SlowReader(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SlowReader() { close(fd_); }
  // Not copyable, so the descriptor is closed by exactly one destructor.
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // Sends one raw HTTP/1.1 request with the token header. MSG_NOSIGNAL makes a write to a closed
  // peer return an error instead of raising SIGPIPE. The method returns true only if the whole
  // request went out in a single send.
  bool ask(const std::string& token) {
    const std::string req =
        "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TOLVO-Token: " + token + "\r\n\r\n";
    return ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // Reads until `upTo` bytes of the reply (headers included) are in, or the connection ends.
  void readUpTo(size_t upTo) {
    char buf[1024];
    while (in_.size() < upTo) {
      pollfd p{fd_, POLLIN, 0};
      // Ten seconds without data, or a poll error, ends the read early and leaves in_ shorter than
      // asked.
      if (poll(&p, 1, 10'000) != 1) return;
      // Asks for no more than upTo minus what is held, so in_ stops exactly at upTo and the rest
      // stays unread on the server side.
      const ssize_t n = recv(fd_, buf, std::min(sizeof buf, upTo - in_.size()), 0);
      if (n <= 0) return;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // The body, once the reply is whole.
  std::string body() {
    // Until the blank line after the headers has arrived, reads up to 4096 bytes in total to get
    // it; readUpTo(0) returns at once when the headers are already in.
    readUpTo(in_.find("\r\n\r\n") == std::string::npos ? 4096 : 0);
    const size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return "";
    const size_t at = in_.find("Content-Length: ");
    // A Content-Length text that appears only after the headers, inside the body, is ignored.
    if (at == std::string::npos || at > head) return "";
    // 16 is the length of "Content-Length: ", and stoul stops at the CR. For example, headers
    // ending at offset 150 and a length of 90000 make the target 150 + 4 + 90000 bytes.
    readUpTo(head + 4 + std::stoul(in_.substr(at + 16)));
    return in_.substr(head + 4);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

TEST_F(StateView, AReplyStillBeingSentKeepsItsParts) {
  // A large reply to a client that reads slowly is not yet through when the next request makes
  // the view's kept parts anew; it still goes out whole, as the state was when it was asked for.
  // The two lists' texts have the same lengths, so no part can tell them apart by its size.
  auto listOf = [](const std::string& host) {
    std::vector<std::string> links;
    for (int i = 0; i < 1000; ++i)
      links.push_back("vless://id-" + std::to_string(i) + "@" + host + ":443?security=reality#" +
                      std::to_string(i));
    return std::vector<app::Sub>{{.ID = "1", .Nodes = links}};
  };
  const std::vector<app::Sub> lists[] = {listOf("a.example"), listOf("b.example")};
  std::string want[2];
  // Both expected bodies are built first. Each one has latMs map the first link to that list's
  // index, so the two bodies differ in content but not in length.
  for (int i = 0; i < 2; ++i) {
    std::lock_guard lock(a.mu);
    a.state.SubsNil = false;
    a.state.Subs = lists[i];
    a.latMs = {{lists[i][0].Nodes[0], i}};
    want[i] = base::dumpJSON(stateViewLocked(a), -1) + "\n";
  }
  {
    // List 0 is restored as the state the slow request will see.
    std::lock_guard lock(a.mu);
    a.state.Subs = lists[0];
    a.latMs = {{lists[0][0].Nodes[0], 0}};
  }
  SlowReader slow(server->port());
  ASSERT_TRUE(slow.ask(kToken));
  slow.readUpTo(2048);  // the reply has begun, and most of it waits on the server
  {
    // Switched to list 1 while the list-0 reply is still only partly read.
    std::lock_guard lock(a.mu);
    a.state.Subs = lists[1];
    a.latMs = {{lists[1][0].Nodes[0], 1}};
  }
  auto res = call("GET", "/api/state");  // the view's kept parts are made anew
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, want[1]);
  // The slow reply, read to its end only now, must still be the list-0 body.
  EXPECT_EQ(slow.body(), want[0]);
}

// Clearing SubsNil with no subscriptions turns subs from null into an empty array.
TEST_F(StateView, EmptyListAfterTheLastSubscriptionWasRemoved) {
  {
    std::lock_guard lock(a.mu);
    a.state.SubsNil = false;
  }
  EXPECT_EQ(fetch()["subs"], base::Json::array());
}

// With no tunnel running, selected is the ActiveRaw of the subscription named by ActiveID and
// connected is empty. Once alive with connectedRaw set, both keys show the trimmed connected link,
// even n2, which no subscription has as ActiveRaw.
TEST_F(StateView, SelectedAndConnectedFollowTheRunningTunnel) {
  {
    std::lock_guard lock(a.mu);
    a.state.Subs = {app::Sub{.ID = "1", .Nodes = {"n1", "n2"}, .ActiveRaw = "n1"},
                    app::Sub{.ID = "2", .Nodes = {"m1"}, .ActiveRaw = "m1"}};
    a.state.ActiveID = "2";
    // Times pass through per link, including -1.
    a.latMs = {{"m1", 42}, {"n1", -1}};
  }
  base::Json j = fetch();
  EXPECT_EQ(j["selected"], "m1");
  EXPECT_EQ(j["connected"], "");
  EXPECT_EQ(j["latency_ms"]["m1"], 42);
  EXPECT_EQ(j["latency_ms"]["n1"], -1);
  EXPECT_EQ(j["subs"].size(), 2u);

  {
    std::lock_guard lock(a.mu);
    a.alive = true;
    // The spaces and newline around the link are trimmed in the view.
    a.connectedRaw = "  n2 \n";
    a.connectedAt = 1234;
  }
  j = fetch();
  EXPECT_EQ(j["connected"], "n2");
  EXPECT_EQ(j["selected"], "n2");
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["connected_at_ms"], 1234);

  {
    std::lock_guard lock(a.mu);
    a.connectedRaw.clear();
  }
  // Still alive but with connectedRaw cleared, connected falls back to the selected link m1.
  EXPECT_EQ(fetch()["connected"], "m1");
}

TEST_F(StateView, UnparsableWorkingLinksAreLeftOutOfNodes) {
  const std::string good =
      "vless://11111111-2222-3333-4444-555555555555@a.example:8443?security=reality#Франкфурт";
  {
    std::lock_guard lock(a.mu);
    // No Filtered pool is set, so the working links come from Nodes.
    a.state.Subs = {app::Sub{.ID = "1", .Nodes = {"garbage", good, "vless://@"}}};
    a.state.SubsNil = false;
  }
  base::Json j = fetch();
  ASSERT_EQ(j["nodes"].size(), 1u);
  EXPECT_EQ(j["nodes"][0]["raw"], good);
  EXPECT_EQ(j["nodes"][0]["host"], "a.example");
  EXPECT_EQ(j["nodes"][0]["port"], 8443);
  // The port comes out as a number and the name comes from the link's fragment.
  EXPECT_EQ(j["nodes"][0]["name"], "Франкфурт");
  EXPECT_EQ(j["subs"][0]["nodes"].size(), 3u);
}

TEST_F(StateView, InvalidUtf8InTheStatusIsReplaced) {
  // \xD0 begins a two-byte UTF-8 sequence that has no continuation byte.
  a.setStatus("Ошибка: \xD0");  // a letter cut in half
  // EF BF BD is U+FFFD, the replacement character.
  EXPECT_EQ(fetch()["status"], "Ошибка: \xEF\xBF\xBD");
}

// While alive is false, the trimmed device note replaces the status; while alive, the note is
// ignored.
TEST_F(StateView, DeviceNoteStandsInForTheStatusWhileTheCoreIsDown) {
  a.setStatus("Отключено");
  subscription::setDeviceNote("  Устройства: 2/3 \n");
  EXPECT_EQ(fetch()["status"], "Устройства: 2/3");
  {
    std::lock_guard lock(a.mu);
    a.alive = true;
    a.status = "Подключено";
  }
  EXPECT_EQ(fetch()["status"], "Подключено");
  {
    std::lock_guard lock(a.mu);
    a.alive = false;
  }
  // With the note emptied, the stopped view shows a.status unchanged.
  subscription::setDeviceNote("");
  EXPECT_EQ(fetch()["status"], "Подключено");
}

}  // namespace
}  // namespace tolvo::api
