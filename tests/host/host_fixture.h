// Shared pieces of the host tests: fake /proc and /sys/class/net trees, a clock that jumps
// over its sleeps, fake programs that record their arguments, real processes under chosen names.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "host/host_roots.h"
#include "kit/temp_home.h"

namespace tolvo::host::testing {

// Fake programs live where no path names the client.
inline constexpr const char* kFakeBinDir = "hostbin-XXXXXX";

// Time moves only by the sleeps asked of it, so a wait of seconds passes at once.
class StepClock final : public base::Clock {
 public:
  int64_t unixMs() override { return 1'700'000'000'000 + (now_ - start_); }
  base::BootTime bootNow() override { return now_; }
  bool sleepUntil(base::BootTime deadline, std::stop_token = {}) override {
    const int64_t ms = std::max<int64_t>(0, deadline - now_);
    slept.push_back(ms);
    now_ = now_ + ms;
    if (onSleep) onSleep(now_ - start_);
    return true;
  }
  std::vector<int64_t> slept;
  std::function<void(int64_t elapsed)> onSleep;

 private:
  const base::BootTime start_ = base::BootTime::fromMs(base::ManualClock::kBootStartMs);
  base::BootTime now_ = start_;
};

// A fake /proc, /sys/class/net and temporary folder in a temp HOME.
struct FakeHost {
  testkit::TempHome home;
  HostRoots roots{home.file("proc"), home.file("net"), home.file("tmp"), home.file("tmp")};

  FakeHost() {
    home.write("proc/.keep", "");
    home.write("net/.keep", "");
    home.write("tmp/.keep", "");
  }
  // cmdline is raw: arguments ended by NULs.
  void process(int pid, const std::string& cmdline, int uid) const {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    home.write(dir + "cmdline", cmdline);
    const std::string u = std::to_string(uid);
    home.write(dir + "status", "Name:\tx\nUmask:\t0022\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n");
  }
  void vanish(int pid) const { std::filesystem::remove_all(home.file("proc/" + std::to_string(pid))); }
  // type nullopt: an entry without a readable type file.
  void iface(const std::string& name, std::optional<std::string> type) const {
    if (type)
      home.write("net/" + name + "/type", *type);
    else
      home.write("net/" + name + "/address", "00:00:00:00:00:00\n");
  }
  void dropIface(const std::string& name) const { std::filesystem::remove_all(home.file("net/" + name)); }
};

inline std::string cmd(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  auto data = base::readFile(path);
  if (!data) return out;
  std::string line;
  for (char c : *data) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// A fake program that appends one line to log: its name, then its arguments joined by blanks,
// then " ASKPASS=" and SUDO_ASKPASS when that is set. Then it runs body.
inline std::string recorder(const std::string& name, const std::string& log, const std::string& body) {
  return "printf '%s' '" + name + "' >> '" + log + "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log +
         "'; done\n[ -n \"$SUDO_ASKPASS\" ] && printf ' ASKPASS=%s' \"$SUDO_ASKPASS\" >> '" + log +
         "'\necho >> '" + log + "'\n" + body;
}

// PATH becomes the fake programs plus links to the named real tools, so that programs of the
// machine (a real pkexec, zenity...) cannot answer in place of the fakes. FakeBin restores PATH.
inline void onlyOnPath(const testkit::FakeBin& bin, const std::string& toolsDir,
                       std::initializer_list<const char*> tools) {
  std::filesystem::create_directories(toolsDir);
  for (const char* t : tools) {
    std::string real = base::lookPath(t);
    if (!real.empty()) std::filesystem::create_symlink(real, toolsDir + "/" + t);
  }
  ::setenv("PATH", (bin.dir() + ":" + toolsDir).c_str(), 1);
}

// A real process started through bash's exec -a, so its first argument is argv0; killed and
// reaped on destruction.
inline base::Child startNamed(const std::string& argv0, const std::string& program = "sleep 300",
                              const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"bash", "-c", "exec -a '" + argv0 + "' " + program});
  auto c = base::Child::spawn({.argv = argv});
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

}  // namespace tolvo::host::testing
