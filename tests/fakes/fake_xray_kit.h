// Test side of the stand-in tunnel core: where it is built, how a test HOME gets it installed as
// the pinned core, and its control folder with the log of its runs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvo::fakes {

// The stand-in executable in the build tree.
std::string fakeXrayBinary();

// Installs the stand-in as <home>/.tolvo-vpn-client/xray/xray (0755) with .pinned_tag "v26.7.28"
// and placeholder country lists beside it. Gives the executable's path.
std::string installFakeXray(const std::string& home);

// The live processes (not zombies) whose command line starts with exe, the installed stand-in:
// the tunnel core and the probe cores of a client run from that HOME, whoever their parent is.
std::vector<int> coresRunning(const std::string& exe);

// The folder the stand-in takes scripted behaviour from; it sets TOLVO_FAKE_XRAY_DIR for the life
// of the object, so children started meanwhile see it.
class FakeXrayControl {
 public:
  explicit FakeXrayControl(std::string dir);
  ~FakeXrayControl();
  FakeXrayControl(const FakeXrayControl&) = delete;
  FakeXrayControl& operator=(const FakeXrayControl&) = delete;

  // Writes one control file ("exit_after_ms", "crash_after_ms", "ignore_sigterm", "tun_needs_caps",
  // "listen_delay_ms", "skip_inbound", "exit_code", "targets", "timeline").
  void set(const std::string& name, const std::string& value) const;
  // One record per start: {pid, argv, config, config_mode, asset}.
  std::vector<nlohmann::json> runs() const;
  // The runs of the tunnel core itself (configuration xray.json), without the probe cores.
  std::vector<nlohmann::json> tunnelRuns() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace tolvo::fakes
