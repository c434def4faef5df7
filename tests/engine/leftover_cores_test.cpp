// What a client killed outright leaves behind: cores started from the application folder's core
// executable, and the probes' configuration files. The start-up clean-up ends and removes exactly
// those, nothing of anyone else.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "engine/engine_fixture.h"
#include "engine/probe.h"
#include "host/foreign_vpn.h"
#include "kit/test_server.h"
#include "kit/wait.h"
#include "links/core_provision.h"
#include "links/share_link.h"
#include "links/xray_core.h"

namespace tolvo::engine {
namespace {

namespace fs = std::filesystem;

using LeftoverCores = EngineTest;

// Two cores run from the folder's executable and one from a byte-identical copy elsewhere, each on
// a probe config aimed at an unused port. Only the two started from the folder's path may be
// listed and stopped.
TEST_F(LeftoverCores, OnlyCoresOfTheFolderAreEndedAndOnlyProbeFilesRemoved) {
  testkit::AcceptingListener server;
  auto n = links::parseEndpoint(vless(server.port()));
  ASSERT_TRUE(n.ok());
  const std::string exe = links::xrayPath(a.dir);
  const std::string elsewhere = home.file("elsewhere/xray");
  fs::create_directories(home.file("elsewhere"));
  fs::copy_file(exe, elsewhere);
  auto run = [&](const std::string& program) {
    auto cfg = writeProbeConfig(a.dir, "xray-probe",
                                base::dumpJSON(probeXrayConfig(testkit::unusedLoopbackPort(), *n), -1));
    EXPECT_TRUE(cfg.ok());
    auto c = base::Child::spawn(
        {.argv = links::xrayRunArgs(program, *cfg), .extraEnv = links::xrayRunEnv(links::xrayDir(a.dir))});
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  };
  base::Child first = run(exe), second = run(exe), foreign = run(elsewhere);
  // Polled because freshly spawned processes may not show up in the listing at once.
  ASSERT_TRUE(testkit::waitFor([&] { return host::listLeftoverCores(exe).size() == 2; }));

  EXPECT_EQ(host::stopLeftoverCores(exe), 2);
  EXPECT_TRUE(first.wait(5000));
  EXPECT_TRUE(second.wait(5000));
  EXPECT_TRUE(foreign.running());
  // A second call finds nothing left to end.
  EXPECT_EQ(host::stopLeftoverCores(exe), 0);

  home.write(".tolvo-vpn-client/xray-smoke-42.json", "{}");
  for (const char* keep : {"xray.json", "xray-probe-x.json", "xray-smoke-.json", "state.json.enc"})
    home.write(std::string(".tolvo-vpn-client/") + keep, "{}");
  // Names such as xray-probe-x.json and xray-smoke-.json survive, so removal does not go by prefix
  // alone. The three configs written by run and the numbered smoke file are removed.
  EXPECT_EQ(removeLeftoverProbeConfigs(a.dir), 4);  // the three probe files and the smoke file
  std::set<std::string> left;
  // Only regular files are compared, so subfolders of the application folder do not matter.
  for (const auto& e : fs::directory_iterator(a.dir))
    if (e.is_regular_file()) left.insert(e.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"xray.json", "xray-probe-x.json", "xray-smoke-.json", "state.json.enc"}));
}

}  // namespace
}  // namespace tolvo::engine
