/*
 * Converts between PNG bytes and RgbaImage with stb_image: decodePNG checks the PNG signature
 * before decoding and always asks for four channels, while encodePNG checks the buffer's size and
 * then gathers stb's output into a string through a callback.
 */
#include "toolkit/png.h"

#include <stb_image.h>
#include <stb_image_write.h>

namespace tolvo::toolkit {

std::optional<RgbaImage> decodePNG(std::string_view bytes) {
  static constexpr unsigned char kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Input shorter than the signature, or not starting with it, is refused before stb sees it.
  if (bytes.size() < 8 || bytes.substr(0, 8) != std::string_view(reinterpret_cast<const char*>(kMagic), 8))
    return std::nullopt;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!px) return std::nullopt;
  // Four channels were asked for whatever n reports, so the buffer holds w*h*4 bytes; they are
  // copied out and stb's buffer is freed.
  RgbaImage img{w, h, std::vector<uint8_t>(px, px + size_t(w) * h * 4)};
  stbi_image_free(px);
  return img;
}

std::string encodePNG(const RgbaImage& img) {
  // A 2 by 3 image, for example, must carry exactly 24 bytes.
  if (img.Width <= 0 || img.Height <= 0 || img.Pixels.size() != size_t(img.Width) * img.Height * 4) return {};
  std::string out;
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
  };
  if (!stbi_write_png_to_func(sink, &out, img.Width, img.Height, 4, img.Pixels.data(), img.Width * 4))
    return {};
  return out;
}

}  // namespace tolvo::toolkit
