/*
 * Holds the built-in logo and a round crop made from it, each built once and kept for the life of
 * the process. The crop takes the centred square, keeps the pixels inside the circle and fades
 * alpha at the edge.
 */
#include "desktop/logo.h"

#include <algorithm>
#include <cmath>

#include "base/logo.h"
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
      // Pixels more than one past the radius stay fully transparent, as the output buffer starts
      // zeroed.
      if (d2 > (r + 1) * (r + 1)) continue;
      const uint8_t* s = &src->Pixels[(size_t(y + top) * src->Width + (x + left)) * 4];
      uint8_t* d = &out.Pixels[(size_t(y) * n + x) * 4];
      std::copy(s, s + 4, d);
      if (d2 >= (r - 1) * (r - 1)) {
        // Alpha fades across the band from r-1 to r+1: it is full at r-1, halved at r and zero at
        // r+1.
        double g = std::clamp(1 - 0.5 * (std::sqrt(d2) - (r - 1)), 0.0, 1.0);
        d[3] = static_cast<uint8_t>(s[3] * g);
      }
    }
  }
  std::string encoded = toolkit::encodePNG(out);
  // A failed encode gives the input back unchanged, as does any earlier bail-out.
  return encoded.empty() ? std::string(png) : encoded;
}

const std::string& logoPNG() {
  static const std::string png(base::logoPNG());
  return png;
}

const std::string& roundLogoPNG() {
  static const std::string png = circleCropPNG(logoPNG());
  return png;
}

}  // namespace tolvo::desktop
