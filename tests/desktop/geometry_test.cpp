#include "desktop/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "kit/temp_home.h"
#include "kit/xvfb.h"
#include "toolkit/app.h"

namespace tolvo::desktop {
namespace {

// The height loses 56 pixels for a panel: 1080 becomes 1024, and 121 becomes 65. A height of 100
// keeps all of it. Any malformed first dimensions line gives {0, 0}, even when a later line is
// valid.
TEST(XdpyinfoWorkArea, ReadsTheFirstDimensionsLine) {
  const std::pair<const char*, std::pair<int, int>> table[] = {
      {"name of display:    :0\n  dimensions:    1920x1080 pixels (508x285 millimeters)\n", {1920, 1024}},
      {"dimensions: 3840x2160 pixels\nscreen #1:\n  dimensions: 800x600 pixels\n", {3840, 2104}},
      {"  dimensions:    800x100 pixels\n", {800, 100}},  // no panel allowance on a low screen
      {"  dimensions:    800x121 pixels\n", {800, 65}},
      {"  dimensions:    1920x1080x2 pixels\n", {0, 0}},
      {"  dimensions:    0x1080 pixels\n", {0, 0}},
      {"  dimensions:    1920x-5 pixels\n", {0, 0}},
      {"  dimensions:    axb pixels\n  dimensions: 800x600\n", {0, 0}},  // the first line decides
      {"  dimensions:\n", {0, 0}},
      {"resolution:    96x96 dots per inch\n", {0, 0}},
      {"", {0, 0}},
  };
  for (auto [out, want] : table) EXPECT_EQ(parseXdpyinfoWorkArea(out), want) << out;
}

// Saves one environment variable and, on destruction, puts it back or unsets it if it was absent.
// This lets the test change DISPLAY and WAYLAND_DISPLAY freely.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(ScreenWorkAreaPixels, AsksXdpyinfoOnlyWithADisplay) {
  EnvGuard d("DISPLAY"), w("WAYLAND_DISPLAY");
  testkit::TempHome home;
  testkit::FakeBin bin;
  bin.script("xdpyinfo", "touch '" + home.file("asked") + "'\necho '  dimensions:    1366x768 pixels'\n");
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "", 1);
  // With no DISPLAY and an empty WAYLAND_DISPLAY, the result is {0, 0} and xdpyinfo is never
  // started.
  EXPECT_EQ(screenWorkAreaPixels(), std::make_pair(0, 0));
  EXPECT_FALSE(home.exists("asked"));
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  // A non-empty WAYLAND_DISPLAY alone is enough to ask xdpyinfo: 768 - 56 gives 712.
  EXPECT_EQ(screenWorkAreaPixels(), std::make_pair(1366, 712));
  // Output that parses but comes with a non-zero exit is still rejected.
  bin.script("xdpyinfo", "echo '  dimensions:    1366x768 pixels'\nexit 1\n");
  EXPECT_EQ(screenWorkAreaPixels(), std::make_pair(0, 0));
}

TEST(WindowGeometry, SizesTheWindowAndPullsBackGrowth) {
  auto xs = testkit::XServer::start(1920, 1080);
  if (!xs) GTEST_SKIP() << "no Xvfb here";
  auto app = toolkit::App::create("ru.tolvo.vpn");
  ASSERT_TRUE(app.ok()) << app.error().text();
  toolkit::Window& w = (*app)->newWindow("TOLVO-VPN");
  EXPECT_EQ(canvasScaleOr1(nullptr), 1);
  ASSERT_EQ(canvasScaleOr1(&w), 1);  // Xvfb has 96 dpi
  EXPECT_EQ(screenWorkAreaLogical(&w), std::make_pair(1920.f, 1024.f));
  auto [capW, capH] = applyWindowGeometry(w);
  // The caps are 92% of the logical work area: 1920 × 0.92 = 1766.4 and 1024 × 0.92 = 942.08.
  EXPECT_FLOAT_EQ(capW, 1766.4f);
  EXPECT_FLOAT_EQ(capH, 942.08f);
  EXPECT_EQ(w.canvasSize().W, 400);
  EXPECT_EQ(w.canvasSize().H, 640);
  w.resize({2000, 1200});
  clampWindowGrowth(&w, capW, capH);
  EXPECT_EQ(w.canvasSize().W, std::round(capW));
  EXPECT_EQ(w.canvasSize().H, std::round(capH));
  w.resize({1767, 700});  // not more than one unit past the cap: left alone
  clampWindowGrowth(&w, capW, capH);
  EXPECT_EQ(w.canvasSize().W, 1767);
  // 1768 is more than one unit past 1766.4, so the width is pulled back to the rounded cap, 1766.
  w.resize({1768, 700});
  clampWindowGrowth(&w, capW, capH);
  EXPECT_EQ(w.canvasSize().W, 1766);
  clampWindowGrowth(&w, 0, capH);  // no caps yet: nothing
  clampWindowGrowth(nullptr, capW, capH);
  testkit::keepGLDriverMapped();
}

}  // namespace
}  // namespace tolvo::desktop
