#include "engine/session_traffic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "engine/health.h"
#include "host/tun_caps.h"
#include "kit/temp_home.h"

namespace tolvo::engine {
namespace {

// A core whose statistics client reports both counters at the 64-bit maximum: what a damaged or
// lying core can print. The sum the health loop keeps stops there.
TEST(SessionTraffic, CountersAtTheirLargestSumToTheLargest) {
  testkit::TempHome home;
  base::ManualClock clock{1'700'000'000'000};
  app::App a;
  a.dir = home.file(".tolvo-vpn-client");
  a.clock = &clock;
  a.alive = true;
  // A loaded machine can take a while to start even a shell; the answer is waited for, not timed.
  a.timings.statsQueryMs = 60'000;
  const std::string most = "9223372036854775807";
  home.write(
      ".tolvo-vpn-client/xray/xray",
      "#!/bin/sh\nprintf '%s' '{\"stat\":[{\"name\":\"outbound>>>proxy>>>traffic>>>uplink\",\"value\":\"" +
          most + "\"},{\"name\":\"outbound>>>proxy>>>traffic>>>downlink\",\"value\":\"" + most + "\"}]}'\n",
      0700);
  ASSERT_EQ(host::coreExecutable(a.dir), home.file(".tolvo-vpn-client/xray/xray"));
  const links::Traffic t = querySessionTraffic(a);
  EXPECT_EQ(t.up, INT64_MAX);
  EXPECT_EQ(t.down, INT64_MAX);
  noteProxyTraffic(a);
  EXPECT_EQ(a.lastTrafficSum.load(), INT64_MAX);
}

}  // namespace
}  // namespace tolvo::engine
