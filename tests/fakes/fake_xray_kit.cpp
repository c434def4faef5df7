/*
 * Installs a fake tunnel-core executable into a test HOME, finds its live processes, and scripts
 * and observes it through a control folder. installFakeXray copies the built binary into the
 * HOME's core folder, next to a tag file and placeholder country-list files. coresRunning scans
 * /proc for processes whose argv[0] is exactly that installed path. FakeXrayControl exports its
 * folder in TOLVO_FAKE_XRAY_DIR from construction to destruction, so it has to exist before the
 * client starts any core. Its starts are read back from runs.log, one JSON record per line.
 */
#include "fakes/fake_xray_kit.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tolvo::fakes {
namespace fs = std::filesystem;

std::string fakeXrayBinary() {
  return TOLVO_FAKE_XRAY_PATH;
}

std::string installFakeXray(const std::string& home) {
  const fs::path dir = fs::path(home) / ".tolvo-vpn-client" / "xray";
  fs::create_directories(dir);
  // Sets the mode explicitly rather than relying on what create_directories leaves after the
  // process umask.
  fs::permissions(dir, fs::perms(0755));
  const fs::path exe = dir / "xray";
  fs::copy_file(fakeXrayBinary(), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  std::ofstream(dir / ".pinned_tag") << "v26.7.28\n";
  fs::permissions(dir / ".pinned_tag", fs::perms(0644));
  for (const char* data : {"geoip.dat", "geosite.dat"}) std::ofstream(dir / data) << "stand-in data\n";
  return exe.string();
}

std::vector<int> coresRunning(const std::string& exe) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit entries under /proc are processes; entries such as self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    // The state letter sits two characters after the last ')', so a command name that itself
    // contains ')' cannot shift it.
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
    // cmdline separates arguments with NUL, so exe plus NUL at offset 0 means argv[0] is exactly
    // exe, not a longer path that begins with it.
    if (!zombie && cmd.rfind(exe + '\0', 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

FakeXrayControl::FakeXrayControl(std::string dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  ::setenv("TOLVO_FAKE_XRAY_DIR", dir_.c_str(), 1);
}

FakeXrayControl::~FakeXrayControl() {
  ::unsetenv("TOLVO_FAKE_XRAY_DIR");
}

void FakeXrayControl::set(const std::string& name, const std::string& value) const {
  std::ofstream f(fs::path(dir_) / name);
  f << value;
  if (!f) throw std::runtime_error("cannot write control file " + name);
}

std::vector<nlohmann::json> FakeXrayControl::runs() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(fs::path(dir_) / "runs.log");
  std::string line;
  // Blank lines are skipped; a malformed line makes parse throw out of runs().
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> FakeXrayControl::tunnelRuns() const {
  std::vector<nlohmann::json> out;
  for (auto& r : runs()) {
    const auto& argv = r["argv"];
    // The fourth argument is read as the configuration path; runs with fewer than four arguments,
    // or a non-string there, are left out.
    if (argv.size() > 3 && argv[3].is_string() && argv[3].get<std::string>().ends_with("/xray.json"))
      out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolvo::fakes
