// A private X server for window tests: Xvfb on a free display, DISPLAY set for the test's life.
#pragma once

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

}  // namespace tolvo::testkit
