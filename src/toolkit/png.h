// PNG in and out as straight RGBA, 8 bits a channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::toolkit {

struct RgbaImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // rows from the top, 4 bytes a pixel: R, G, B, A
};

// Nothing when the bytes are not a PNG that decodes.
std::optional<RgbaImage> decodePNG(std::string_view bytes);
// Empty when encoding fails.
std::string encodePNG(const RgbaImage& img);

}  // namespace tolvo::toolkit
