/*
 * Tests circleCropPNG on PNGs of synthetic images built with solid and read back with px. An
 * opaque square comes back as a disc with a soft edge, and a wide image is cut to its centred
 * square. Inputs that are not PNG, already have clear corners, or are too thin come back byte for
 * byte. The bundled logo is already round, so roundLogoPNG returns it unchanged.
 */
#include "desktop/logo.h"

#include <gtest/gtest.h>

#include "toolkit/png.h"

namespace tolvo::desktop {
namespace {

using toolkit::RgbaImage;

// Pixels are RGBA, four bytes each, in row order; px relies on this when it indexes (y·Width +
// x)·4.
RgbaImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.Pixels.insert(img.Pixels.end(), {r, g, b, a});
  return img;
}

const uint8_t* px(const RgbaImage& img, int x, int y) {
  return &img.Pixels[(size_t(y) * img.Width + x) * 4];
}

TEST(CircleCropPNG, MakesAnOpaqueSquareRound) {
  // The image goes through encodePNG and decodePNG because circleCropPNG takes and returns PNG
  // bytes.
  auto out = toolkit::decodePNG(circleCropPNG(toolkit::encodePNG(solid(256, 256, 10, 20, 30))));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 256);
  EXPECT_EQ(out->Height, 256);
  EXPECT_EQ(px(*out, 0, 0)[3], 0);
  EXPECT_EQ(px(*out, 255, 255)[3], 0);
  EXPECT_EQ(px(*out, 128, 128)[3], 255);
  EXPECT_EQ(px(*out, 128, 0)[3], 127) << "the top edge pixel lies in the soft ring";
  EXPECT_EQ(px(*out, 128, 128)[0], 10);  // colour kept
}

TEST(CircleCropPNG, CropsTheCentreOfAWideImage) {
  RgbaImage img = solid(300, 200, 0, 0, 255);
  // A 300×200 image gives a 200-pixel square from x = 50 to 249, so the red band at x < 50 is
  // exactly what the crop drops.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 50; ++x) img.Pixels[(size_t(y) * 300 + x) * 4] = 255;  // a red left margin
  auto out = toolkit::decodePNG(circleCropPNG(toolkit::encodePNG(img)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 200);
  EXPECT_EQ(out->Height, 200);
  EXPECT_EQ(px(*out, 2, 100)[0], 0);  // the margin was cut away
  EXPECT_EQ(px(*out, 2, 100)[2], 255);
}

TEST(CircleCropPNG, LeavesOtherInputsUnchanged) {
  // Alpha 15 in every corner counts as already clear, while alpha 16 in a single corner below is
  // enough to crop.
  const std::string clearCorners = toolkit::encodePNG(solid(64, 64, 1, 2, 3, 15));
  // One pixel wide is too thin to crop.
  const std::string tiny = toolkit::encodePNG(solid(1, 40, 1, 2, 3));
  for (const std::string& in : {std::string(), std::string("not a png"), clearCorners, tiny})
    EXPECT_EQ(circleCropPNG(in), in);
  // One opaque corner is enough to crop.
  RgbaImage oneCorner = solid(64, 64, 1, 2, 3, 0);
  oneCorner.Pixels[(63 * 64 + 63) * 4 + 3] = 16;
  EXPECT_NE(circleCropPNG(toolkit::encodePNG(oneCorner)), toolkit::encodePNG(oneCorner));
}

TEST(Logo, IsRoundAlreadySoTheCropKeepsIt) {
  auto logo = toolkit::decodePNG(logoPNG());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->Width, 256);
  EXPECT_EQ(px(*logo, 0, 0)[3], 0);
  EXPECT_EQ(px(*logo, 128, 128)[3], 255);
  EXPECT_EQ(roundLogoPNG(), logoPNG());
}

}  // namespace
}  // namespace tolvo::desktop
