// Colours, fonts, icons and sizes by name: the look that every widget asks for while it draws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::toolkit {

// Straight (not premultiplied) RGBA, 8 bits a channel.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Color&) const = default;
};

// "#RRGGBB" or "#RRGGBB/AA"; nothing for any other text.
std::optional<Color> parseColor(std::string_view text);
std::string formatColor(Color c);

// A colour given either by its theme name or as a fixed value.
struct ColorRef {
  ColorRef() = default;
  ColorRef(Color c) : Fixed(c) {}
  ColorRef(const char* name) : Name(name) {}
  ColorRef(std::string name) : Name(std::move(name)) {}
  std::string Name;
  std::optional<Color> Fixed;
  bool operator==(const ColorRef&) const = default;
};

enum class Variant { Dark, Light };
enum class TextStyle { Regular, Bold, Mono };

// Named bytes: a PNG image or a font file.
struct Resource {
  std::string Name;
  std::string Bytes;
  bool empty() const { return Bytes.empty(); }
};

// A TrueType font file kept in the executable.
struct FontData {
  const unsigned char* Data = nullptr;
  size_t Size = 0;
};

class Theme {
 public:
  virtual ~Theme() = default;
  virtual Color color(std::string_view name, Variant variant) const = 0;
  virtual FontData font(TextStyle style) const = 0;
  // PNG bytes of a named icon; empty when the theme has none by that name.
  virtual Resource icon(std::string_view name) const = 0;
  // In device-independent units; 0 for an unknown name.
  virtual float size(std::string_view name) const = 0;
};

// The built-in theme: a dark and a light palette, the embedded DejaVu fonts.
std::shared_ptr<const Theme> defaultTheme();

}  // namespace tolvo::toolkit
