/*
 * Table-driven checks that ClampPreferSize fits a preferred window size and its caps to a work
 * area, plus a check that the caps are computed in single precision.
 */
#include "desktop/uigeom/uigeom.h"

#include <gtest/gtest.h>

namespace tolvo::uigeom {
namespace {

TEST(ClampPreferSize, FitsTheWorkArea) {
  struct Case {
    float pw, ph, ww, wh;
    WindowSize want;
  };
  // Each row gives the preferred width and height, the work area, and the expected result; a zero
  // in either work-area dimension makes the caps equal the clamped size.
  const Case cases[] = {
      {400, 640, 1920, 1024, {400, 640, 0.92f * 1920, 0.92f * 1024}},
      {400, 640, 360, 600, {360, 552, 360, 0.92f * 600}},
      {400, 640, 0, 0, {400, 640, 400, 640}},
      {400, 800, 0, 0, {400, 640, 400, 640}},
      {400, 640, 1920, 0, {400, 640, 400, 640}},   // half a work area counts as none
      {100, 100, 0, 0, {340, 480, 340, 480}},      // raised to the minimum preferred size
      {400, 640, 200, 300, {280, 360, 200, 300}},  // the floor wins over the caps
  };
  for (const auto& c : cases) {
    WindowSize got = ClampPreferSize(c.pw, c.ph, c.ww, c.wh);
    // The work area is streamed so a failure names its row.
    EXPECT_EQ(got.Width, c.want.Width) << c.ww << "x" << c.wh;
    EXPECT_EQ(got.Height, c.want.Height) << c.ww << "x" << c.wh;
    EXPECT_EQ(got.CapW, c.want.CapW) << c.ww << "x" << c.wh;
    EXPECT_EQ(got.CapH, c.want.CapH) << c.ww << "x" << c.wh;
  }
}

TEST(ClampPreferSize, ComputesCapsInSinglePrecision) {
  // For example, 0.92f × 1920 gives 1766.4f.
  WindowSize got = ClampPreferSize(400, 640, 1920, 1024);
  EXPECT_FLOAT_EQ(got.CapW, 1766.4f);
  EXPECT_FLOAT_EQ(got.CapH, 942.08f);
}

}  // namespace
}  // namespace tolvo::uigeom
