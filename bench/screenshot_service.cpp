// The stand-in world for the README's picture of the window (scripts/screenshot.sh): installs the
// stand-in core into HOME, serves a subscription of four servers that accept on loopback and its
// account at the first panel address (which the caller has put on loopback), and leaves a state
// that names the subscription, so the client's start-up fetches it. Prints "ready" and serves
// until it is killed.
//   screenshot_service HOME
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"

int main(int argc, char** argv) {
  using namespace tolvo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot_service HOME\n");
    return 2;
  }
  const std::string home = argv[1];
  fakes::installFakeXray(home);
  testkit::AcceptingListener server;
  fakes::FakeService fake;
  fake.listenAt("192.0.2.11:80", "192.0.2.11", 80);
  const int64_t expires = std::time(nullptr) + 24 * 86400 + 3600;
  fake.setAccount("Demo", {.body = R"({"ok":true,"name":"Demo","expires":)" + std::to_string(expires) +
                                   R"(,"days_left":24,"used_gb":7.6,"traffic_gb":50,"ip_limit":3,
                                   "devices_used":1,"plan_id":"d60"})"});
  std::string body;
  for (const char* name : {"🇳🇱 Нидерланды", "🇩🇪 Германия", "🇫🇮 Финляндия", "🇸🇪 Швеция"})
    body += "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(server.port()) +
            "?security=reality&pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab&sni=example.com#" +
            name + "\n";
  fake.setSubscription("/sub/user/Demo", {.body = body});
  fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});

  const std::string dir = home + "/.tolvo-vpn-client";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::ofstream(dir + "/state.json")
      << R"({"subs":[{"id":"s1","url":"http://192.0.2.11/sub/user/Demo","nodes":[]}],"active_id":"s1"})";
  std::filesystem::permissions(dir + "/state.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
