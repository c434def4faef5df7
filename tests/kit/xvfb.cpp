#include "kit/xvfb.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "kit/peer_process.h"
#include "kit/wait.h"

namespace tolvo::testkit {

void keepGLDriverMapped() {
  dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::unique_ptr<XServer> XServer::start(int width, int height) {
  // Tests may narrow PATH to their own fake programs; the server is still the system's.
  std::string xvfb = base::lookPath("Xvfb");
  if (xvfb.empty()) xvfb = base::lookPath("/usr/bin/Xvfb");
  if (xvfb.empty()) return nullptr;
  namespace fs = std::filesystem;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Not from the pid: tests in pid namespaces of their own all run as pid 1, and a shared /tmp
  // would lead them to the same number.
  const unsigned first = std::random_device{}();
  for (int attempt = 0; attempt < 40; ++attempt) {
    int n = 200 + static_cast<int>((first + unsigned(attempt) * 13) % 700);
    std::string num = std::to_string(n);
    if (fs::exists("/tmp/.X11-unix/X" + num) || fs::exists("/tmp/.X" + num + "-lock")) continue;
    auto child = base::Child::spawn({.argv = {xvfb, ":" + num, "-screen", "0", screen, "-nolisten", "tcp",
                                              "-noreset", "+extension", "GLX"},
                                     .outputPath = "/dev/null"});
    if (!child) break;
    // Another server may win the same number; then this one exits and the next number is tried.
    bool up = waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + num) || !child->running(); },
                      std::chrono::seconds(10));
    if (!up || !child->running()) continue;
    std::unique_ptr<XServer> xs(new XServer(std::move(*child), ":" + num));
    if (const char* old = std::getenv("DISPLAY")) xs->oldDisplay_ = old;
    setenv("DISPLAY", xs->display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return xs;
  }
  ADD_FAILURE() << "Xvfb did not start";
  return nullptr;
}

XServer::~XServer() {
  endPeer(child_);
  if (oldDisplay_)
    setenv("DISPLAY", oldDisplay_->c_str(), 1);
  else
    unsetenv("DISPLAY");
}

std::unique_ptr<WindowManager> WindowManager::start() {
  std::string wm = base::lookPath("openbox");
  if (wm.empty()) wm = base::lookPath("/usr/bin/openbox");
  if (wm.empty()) return nullptr;
  auto child = base::Child::spawn({.argv = {wm, "--sm-disable"}, .outputPath = "/dev/null"});
  if (!child) {
    ADD_FAILURE() << "openbox did not start";
    return nullptr;
  }
  // The manager is up once it has named itself on the root window.
  bool up = waitFor([&] {
    auto r = base::runProgram({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return !child->running() || (r && r->exitCode == 0 && r->out.find("window id") != std::string::npos);
  });
  if (!up || !child->running()) {
    ADD_FAILURE() << "openbox did not take the display";
    return nullptr;
  }
  return std::unique_ptr<WindowManager>(new WindowManager(std::move(*child)));
}

WindowManager::~WindowManager() {
  endPeer(child_);
}

}  // namespace tolvo::testkit
