// The system proxy as the running client sets it: a desktop that refuses the proxy is told to
// the user, while the tunnel it was meant for stays up.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/engine_harness.h"
#include "kit/wait.h"
#include "service_client.h"

namespace tolvo {
namespace {

class ClientSystemProxy : public ServiceClientTest {
 protected:
  testkit::AcceptingListener server;
  fakes::FakeXrayControl core{home.file("core-control")};
};

TEST_F(ClientSystemProxy, AProxyTheDesktopRefusesIsToldAndTheTunnelStaysUp) {
  // A desktop without the proxy schema: every write but the mode's goes through.
  bin.script("gsettings",
             "printf '%s\\n' \"$*\" >> '" + home.file("gsettings.log") +
                 "'\n"
                 "case \"$*\" in\n"
                 "  'set org.gnome.system.proxy mode manual') echo 'No such schema' >&2; exit 1;;\n"
                 "  'get org.gnome.system.proxy mode') echo \"'none'\";;\n"
                 "esac\nexit 0\n");
  const std::string link =
      "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(server.port()) +
      "?pbk=SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI&sid=ab#Стенд";
  writeState({{"subs", {{{"id", "s1"}, {"url", ""}, {"nodes", {link}}, {"active_raw", link}}}},
              {"active_id", "s1"},
              {"mode", "proxy"},
              {"routing_profile", "proxy-all"},
              {"sysproxy", true}});
  start();

  // The latency test connects in the stored mode; the power button would switch to TUN first.
  auto r = post("/api/ping", {{"fastest", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const std::string told =
      "TOLVO-VPN: Системный прокси не включён: gsettings set org.gnome.system.proxy mode manual: exit status "
      "1 "
      "(No such schema)\n";
  EXPECT_TRUE(testkit::waitFor([&] { return home.read("client.log").find(told) != std::string::npos; }))
      << home.read("client.log");
  EXPECT_NE(home.read("gsettings.log").find("set org.gnome.system.proxy mode manual"), std::string::npos);
  const base::Json st = state();
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_FALSE(fakes::coresRunning(exe).empty());
}

}  // namespace
}  // namespace tolvo
