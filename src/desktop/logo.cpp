#include "desktop/logo.h"

#include <algorithm>
#include <cmath>

#include "toolkit/png.h"

namespace tolvo::desktop {

std::string circleCropPNG(std::string_view png) {
  auto src = toolkit::decodePNG(png);
  if (!src || src->Width <= 1 || src->Height <= 1) return std::string(png);
  auto alpha = [&](int x, int y) { return src->Pixels[(size_t(y) * src->Width + x) * 4 + 3]; };
  // 15 on the 8-bit scale is 4095 on the 16-bit one.
  if (alpha(0, 0) <= 15 && alpha(src->Width - 1, src->Height - 1) <= 15) return std::string(png);
  const int n = std::min(src->Width, src->Height);
  const int left = (src->Width - n) / 2, top = (src->Height - n) / 2;
  const double c = (n - 1) / 2.0, r = c;
  toolkit::RgbaImage out{n, n, std::vector<uint8_t>(size_t(n) * n * 4, 0)};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double d2 = (x - c) * (x - c) + (y - c) * (y - c);
      if (d2 > (r + 1) * (r + 1)) continue;
      const uint8_t* s = &src->Pixels[(size_t(y + top) * src->Width + (x + left)) * 4];
      uint8_t* d = &out.Pixels[(size_t(y) * n + x) * 4];
      std::copy(s, s + 4, d);
      if (d2 >= (r - 1) * (r - 1)) {
        double g = std::clamp(1 - 0.5 * (std::sqrt(d2) - (r - 1)), 0.0, 1.0);
        d[3] = static_cast<uint8_t>(s[3] * g);
      }
    }
  }
  std::string encoded = toolkit::encodePNG(out);
  return encoded.empty() ? std::string(png) : encoded;
}

namespace {

// A navy disc in a cyan ring with a cyan "T", smoothed by 4 x 4 samples a pixel.
std::string drawLogo() {
  constexpr int kSize = 256, kSub = 4;
  toolkit::RgbaImage img{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4, 0)};
  const double c = kSize / 2.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
          double d = std::hypot(px - c, py - c);
          double rgb[3];
          if (d > 126) continue;
          bool ring = d > 110;
          bool bar = py > 70 && py < 96 && px > 66 && px < 190;
          bool stem = px > 115 && px < 141 && py >= 90 && py < 190;
          if (ring || bar || stem)
            rgb[0] = 0x04, rgb[1] = 0xCD, rgb[2] = 0xFF;
          else
            rgb[0] = 0x00, rgb[1] = 0x10 + (py / kSize) * 0x18, rgb[2] = 0x28 + (py / kSize) * 0x20;
          acc[0] += rgb[0], acc[1] += rgb[1], acc[2] += rgb[2], acc[3] += 255;
        }
      }
      uint8_t* p = &img.Pixels[(size_t(y) * kSize + x) * 4];
      double a = acc[3] / (kSub * kSub);
      if (a <= 0) continue;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(acc[k] / (acc[3] / 255));
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return toolkit::encodePNG(img);
}

}  // namespace

const std::string& logoPNG() {
  static const std::string png = drawLogo();
  return png;
}

const std::string& roundLogoPNG() {
  static const std::string png = circleCropPNG(logoPNG());
  return png;
}

}  // namespace tolvo::desktop
