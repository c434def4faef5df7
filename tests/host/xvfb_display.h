// A private X server (Xvfb) for one test, set as DISPLAY while it lives.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "desktop_env.h"
#include "kit/wait.h"

namespace tolvo::host::test {

class Xvfb {
 public:
  // Tries display numbers from one derived from the pid until a server comes up.
  Xvfb() {
    for (int i = 0; i < 20 && !child_; ++i) {
      const int n = 200 + (::getpid() * 7 + i) % 700;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (base::pathExists(socket) || base::pathExists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      auto c = base::Child::spawn({.argv = {"/usr/bin/Xvfb", ":" + std::to_string(n), "-nolisten", "tcp",
                                            "-screen", "0", "640x480x24"}});
      if (!c) return;
      base::Child child = std::move(c.value());
      if (testkit::waitFor([&] { return base::pathExists(socket) || !child.running(); }) && child.running()) {
        child_.emplace(std::move(child));
        display_ = ":" + std::to_string(n);
      }
    }
    if (child_) {
      env_.set("DISPLAY", display_);
      env_.set("WAYLAND_DISPLAY", std::nullopt);
    }
  }

  bool ok() const { return child_.has_value(); }
  const std::string& display() const { return display_; }

 private:
  std::optional<base::Child> child_;  // killed when the test ends, which ends the selection owners too
  std::string display_;
  ScopedEnv env_;
};

}  // namespace tolvo::host::test
