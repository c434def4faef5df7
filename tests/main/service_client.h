// The real client process in a temporary HOME, in a network namespace of its own whose panel
// address 1 is on loopback, where the stand-in service answers plain http as the client's built-in
// endpoints are reached.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "client_api.h"
#include "fakes/fake_service.h"
#include "fakes/fake_xray_kit.h"
#include "kit/temp_home.h"
#include "kit/wait.h"

namespace tolvo {

class ServiceClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kDir = ".tolvo-vpn-client/";

  void SetUp() override {
    if (!std::getenv("TOLVO_NETNS_PRIVATE")) GTEST_SKIP() << "needs a network namespace of its own";
    auto ip = base::runProgram({"ip", "addr", "replace", "192.0.2.11/32", "dev", "lo"});
    ASSERT_TRUE(ip.ok() && ip->exitCode == 0);
    fake.listenAt("192.0.2.11:80", "192.0.2.11", 80);
    fake.setRegisterReply(fakes::RegisterReply{200, R"({"ok":true})"});
    bin.hide("notify-send");
    exe = fakes::installFakeXray(home.path());
    if (::geteuid() == 0) {
      auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", exe});
      ASSERT_TRUE(r.ok() && r->exitCode == 0);
    }
  }
  void TearDown() override {
    if (client) {
      client->signal(SIGTERM);
      EXPECT_EQ(client->wait(10'000), 0);
    }
    // Whatever a failed run left behind must not outlive the test.
    if (!exe.empty())
      for (int pid : fakes::coresRunning(exe)) ::kill(pid, SIGKILL);
  }

  void start() {
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config")},
         .outputPath = home.file("client.log")});
    ASSERT_TRUE(c.ok());
    client.emplace(std::move(c.value()));
    ASSERT_TRUE(testkit::waitFor([&] { return state().is_object(); }, std::chrono::seconds(60)));
  }
  std::string token() { return api.token(); }
  base::Json state() { return api.state(); }
  httplib::Result post(const std::string& path, const base::Json& body) { return api.post(path, body); }
  // Waits for the status line to read want; on a time-out the last one read is shown.
  ::testing::AssertionResult statusBecomes(const std::string& want) {
    std::string last;
    const bool seen = testkit::waitFor(
        [&] {
          const base::Json now = state();
          if (now.is_object() && now["status"].is_string()) last = now["status"];
          return last == want;
        },
        std::chrono::seconds(120));
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status: " << last;
  }
  void serve(const std::string& path, const std::vector<std::string>& links, const std::string& title,
             bool hold = false) {
    std::string body;
    for (const auto& l : links) body += l + "\n";
    fake.setSubscription(path,
                         fakes::SubReply{.headers = {{"profile-title", title}}, .body = body, .hold = hold});
  }
  // The state file a start migrates into the sealed one.
  void writeState(const base::Json& st) {
    home.write(std::string(kDir) + "state.json", base::dumpJSON(st), 0600);
  }

  testkit::TempHome home;
  ClientApi api{home};
  testkit::FakeBin bin;
  fakes::FakeService fake;
  std::string exe;  // the stand-in core, installed as the pinned one
  std::optional<base::Child> client;
};

}  // namespace tolvo
