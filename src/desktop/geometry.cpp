/*
 * Sizes the main window from the screen's work area. The work area is read from xdpyinfo's output,
 * divided by the canvas scale, and passed with a preferred 400 x 640 size to
 * uigeom::ClampPreferSize. Its size is applied and its caps are returned, so clampWindowGrowth can
 * later shrink the window back to them.
 */
#include "desktop/geometry.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/process.h"
#include "base/text.h"
#include "desktop/uigeom/uigeom.h"
#include "toolkit/app.h"

namespace tolvo::desktop {
namespace {

constexpr int kPanelAllowance = 56;
constexpr float kPreferW = 400, kPreferH = 640;

bool positiveInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be a positive int, so "1920px", "0" or "-5" fail.
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::pair<int, int> parseXdpyinfoWorkArea(std::string_view output) {
  for (const auto& raw : base::split(output, '\n')) {
    std::string line = base::trim(raw);
    if (!line.starts_with("dimensions:")) continue;
    // The first such line decides, whether or not it parses.
    std::vector<std::string> fields = base::splitFields(line);
    if (fields.size() < 2) return {0, 0};
    auto parts = base::split(fields[1], 'x');
    int w = 0, h = 0;
    if (parts.size() != 2 || !positiveInt(parts[0], w) || !positiveInt(parts[1], h)) return {0, 0};
    // Example: "dimensions: 1920x1080 pixels" gives 1920 x 1024. Heights of 120 or less are not
    // reduced.
    return {w, h > 120 ? h - kPanelAllowance : h};
  }
  return {0, 0};
}

std::pair<int, int> screenWorkAreaPixels() {
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return {0, 0};
  auto r = base::runProgram({"xdpyinfo"}, {.timeoutMs = 5000});
  if (!r || r->exitCode != 0) return {0, 0};
  // Both streams are searched, standard output first.
  return parseXdpyinfoWorkArea(r->out + r->err);
}

float canvasScaleOr1(const toolkit::Window* w) {
  if (!w) return 1;
  float s = w->canvasScale();
  // Scales below 0.5, including zero and negative ones, fall back to 1, so the division in
  // screenWorkAreaLogical stays meaningful.
  return s < 0.5f ? 1 : s;
}

std::pair<float, float> screenWorkAreaLogical(const toolkit::Window* w) {
  auto [pw, ph] = screenWorkAreaPixels();
  if (pw <= 0 || ph <= 0) return {0, 0};
  float s = canvasScaleOr1(w);
  return {pw / s, ph / s};
}

std::pair<float, float> applyWindowGeometry(toolkit::Window& w) {
  auto [ww, wh] = screenWorkAreaLogical(&w);
  uigeom::WindowSize g = uigeom::ClampPreferSize(kPreferW, kPreferH, ww, wh);
  w.resize({g.Width, g.Height});
  w.centerOnScreen();
  return {g.CapW, g.CapH};
}

void clampWindowGrowth(toolkit::Window* w, float capW, float capH) {
  if (!w || capW <= 0 || capH <= 0) return;
  toolkit::Size c = w->canvasSize();
  if (c.W <= 1 || c.H <= 1) return;
  // The one-unit slack keeps rounding noise from causing a resize. Only the axis that is too large
  // is changed.
  bool wide = c.W > capW + 1, tall = c.H > capH + 1;
  if (!wide && !tall) return;
  w->resize({wide ? capW : c.W, tall ? capH : c.H});
}

}  // namespace tolvo::desktop
