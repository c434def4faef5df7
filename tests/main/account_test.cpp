// The real client fetches its account at start-up from the stand-in service, reached at a panel
// address that this test's own network namespace puts on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {
namespace {

std::string dateUTC(int64_t sec) {
  std::time_t t = sec;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

TEST(ClientAccount, StateShowsTheAccountServedAtStartUp) {
  if (!std::getenv("TOLVO_NETNS_PRIVATE")) GTEST_SKIP() << "needs a network namespace of its own";
  auto ip = base::runProgram({"ip", "addr", "add", "192.0.2.11/32", "dev", "lo"});
  ASSERT_TRUE(ip.ok() && ip->exitCode == 0);

  testkit::TempHome home;
  fakes::installFakeXray(home.path());
  fakes::FakeService fake;
  // The client's built-in endpoints: plain http at panel address 1 is one of its control origins.
  fake.listenAt("192.0.2.11:80", "192.0.2.11", 80);
  const int64_t expires = std::time(nullptr) + 10 * 86400 + 3600;
  fake.setAccount("Acc1", {.body = R"({"ok":true,"name":"Иван","expires":)" + std::to_string(expires) +
                                   R"(,"days_left":10,"used_gb":12.34,"traffic_gb":50,"ip_limit":3,
                                   "devices_used":2,"plan_id":"d60"})"});
  // The start-up refreshes the subscription before it asks for the account.
  fake.setSubscription(
      "/sub/user/Acc1",
      {.body = "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls#A\n"});
  fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
  home.write(".tolvo-vpn-client/state.json",
             R"({"subs":[{"id":"s1","url":"http://192.0.2.11/sub/user/Acc1","nodes":[]}],"active_id":"s1"})",
             0600);

  auto c = base::Child::spawn(
      {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
       .extraEnv = {"TZ=UTC", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config")},
       .outputPath = home.file("client.log")});
  ASSERT_TRUE(c.ok());
  base::Json st;
  auto state = [&] {
    if (!home.exists(".tolvo-vpn-client/api_token")) return false;
    std::string token = home.read(".tolvo-vpn-client/api_token");
    token.pop_back();
    httplib::Client cl("127.0.0.1", 17888);
    auto r = cl.Get("/api/state", {{"X-TOLVO-Token", token}});
    if (!r || r->status != 200) return false;
    st = base::parseJSON(r->body).valueOr(base::Json());
    return st.is_object() && st["account_plan"] == "Тариф: 60 дней";
  };
  ASSERT_TRUE(testkit::waitFor(state, std::chrono::seconds(60))) << st.dump();

  const std::string expiry = "Срок: 10 дн. · до " + dateUTC(expires);
  EXPECT_EQ(st["account_expiry"], expiry);
  EXPECT_EQ(st["account_devices"], "Устройства: 2 из 3");
  EXPECT_EQ(st["account_traffic"], "Трафик: 12.3 / 50 ГБ");
  EXPECT_EQ(st["quota_pct"], 24);
  EXPECT_EQ(st["account_chip"],
            "Тариф: 60 дней · " + expiry + " · Устройства: 2 из 3 · Трафик: 12.3 / 50 ГБ");
  EXPECT_EQ(st["account_name"], "Иван");
  auto asked = fake.requestsTo("/pay/account/Acc1");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].endpoint, "192.0.2.11:80");
  EXPECT_TRUE(fake.unexpected().empty());

  c->signal(SIGTERM);
  EXPECT_EQ(c->wait(10'000), 0);
}

}  // namespace
}  // namespace tolvo
