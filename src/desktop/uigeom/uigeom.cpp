/*
 * Clamps a preferred window size to minimums, a share of the work area and absolute floors.
 */
#include "desktop/uigeom/uigeom.h"

#include <algorithm>

namespace tolvo::uigeom {
namespace {

constexpr float kMinPreferW = 340, kMinPreferH = 480;
constexpr float kCapFactor = 0.92f;
constexpr float kNoAreaCapH = 640;
constexpr float kFloorW = 280, kFloorH = 360;

}  // namespace

WindowSize ClampPreferSize(float pw, float ph, float ww, float wh) {
  pw = std::max(pw, kMinPreferW);
  ph = std::max(ph, kMinPreferH);
  float capW, capH;
  if (ww > 0 && wh > 0) {
    capW = kCapFactor * ww;
    // A work area so small that 92 % falls below the minimum caps at its full size: ww = 300 gives
    // capW = 300, so width = max(min(340, 300), 280) = 300.
    if (capW < kMinPreferW) capW = ww;
    capH = kCapFactor * wh;
    if (capH < kMinPreferH) capH = wh;
  } else {
    capW = pw;
    capH = std::min(ph, kNoAreaCapH);
  }
  float w = std::max(std::min(pw, capW), kFloorW);
  float h = std::max(std::min(ph, capH), kFloorH);
  return {w, h, capW, capH};
}

}  // namespace tolvo::uigeom
