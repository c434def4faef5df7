// A private X server for window tests: Xvfb on a free display, DISPLAY set for the test's life.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/process.h"

namespace tolvo::testkit {

// Keeps Mesa's software driver mapped after the last GL context goes, so that a leak report at exit
// can name its frames instead of blaming an unmapped address.
void keepGLDriverMapped();

class XServer {
 public:
  // Nothing when no Xvfb binary exists (the caller skips); a test failure when it cannot start.
  static std::unique_ptr<XServer> start(int width = 1280, int height = 1024);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  XServer(base::Child child, std::string display) : child_(std::move(child)), display_(std::move(display)) {}
  base::Child child_;
  std::string display_;
  std::optional<std::string> oldDisplay_;
};

// A real window manager on the current DISPLAY, so that close requests and focus go through it.
class WindowManager {
 public:
  // Nothing when openbox is not installed (the caller skips); a test failure when it cannot start.
  static std::unique_ptr<WindowManager> start();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  explicit WindowManager(base::Child child) : child_(std::move(child)) {}
  base::Child child_;
};

// A suite whose tests share one Xvfb (900 x 1000) with openbox on it; each test checks desktop()
// and skips without one.
class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xs_ = XServer::start(900, 1000);
    if (xs_) wm_ = WindowManager::start();
  }
  static void TearDownTestSuite() {
    wm_.reset();
    xs_.reset();
  }
  static bool desktop() { return xs_ && wm_; }

  static inline std::unique_ptr<XServer> xs_;
  static inline std::unique_ptr<WindowManager> wm_;
};

}  // namespace tolvo::testkit
