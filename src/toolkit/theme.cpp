/*
 * Parses and formats colour text in the forms "#RRGGBB" and "#RRGGBB/AA", and builds the built-in
 * theme from that text. The built-in theme keeps one colour table per variant and one table of
 * sizes. Each table is a map keyed by name with a transparent comparator, so a string_view is
 * looked up without building a string. An unknown name gives transparent black or 0. The tables
 * are filled through must when the theme object is built, and defaultTheme hands every caller the
 * same instance, built on its first call.
 */
#include "toolkit/theme.h"

#include <cstdio>
#include <map>

#include "toolkit/fonts.h"

namespace tolvo::toolkit {
namespace {

// Gives the value of one hex digit in either case, and -1 for any other character, which hexByte
// treats as a rejection.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the first two characters of s as one byte, high digit first: "7F" gives 7*16+15 = 127.
// parseColor's length check ensures every view passed here still has two characters.
std::optional<uint8_t> hexByte(std::string_view s) {
  int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Dereferences the parse result without a check, so the text must be well-formed; it is used only
// for the literals in the tables below.
Color must(const char* text) {
  return *parseColor(text);
}

class DefaultTheme final : public Theme {
 public:
  Color color(std::string_view name, Variant variant) const override {
    // Any variant other than Light reads the dark table.
    const auto& table = variant == Variant::Light ? light_ : dark_;
    auto it = table.find(name);
    // An unknown name gives fully transparent black, so a missing colour draws nothing visible.
    return it == table.end() ? Color{0, 0, 0, 0} : it->second;
  }
  FontData font(TextStyle style) const override { return embeddedFont(style); }
  // This theme carries no icons, so every name gives an empty Resource.
  Resource icon(std::string_view) const override { return {}; }
  float size(std::string_view name) const override {
    auto it = sizes_.find(name);
    return it == sizes_.end() ? 0 : it->second;
  }

 private:
  using Table = std::map<std::string, Color, std::less<>>;
  Table dark_ = {
      {"background", must("#171718")},
      {"headerBackground", must("#1B1B1D")},
      {"foreground", must("#F3F3F3")},
      {"primary", must("#2196F3")},
      {"button", must("#28292E")},
      {"hyperlink", must("#2196F3")},
      {"focus", must("#2196F3/7F")},
      {"hover", must("#FFFFFF/0F")},
      {"pressed", must("#FFFFFF/66")},
      {"selection", must("#2196F3/3F")},
      {"error", must("#F44336")},
      {"success", must("#43F436")},
      {"warning", must("#FF9800")},
      {"disabled", must("#FFFFFF/42")},
      {"placeholder", must("#B2B2B2")},
      {"disabledButton", must("#282828")},
      {"inputBackground", must("#FFFFFF/19")},
      {"inputBorder", must("#393A3F")},
      {"menuBackground", must("#28292E")},
      {"overlayBackground", must("#18191D/E6")},
      {"scrollBar", must("#FFFFFF/99")},
      {"separator", must("#000000")},
      {"shadow", must("#000000/66")},
      {"onPrimary", must("#FFFFFF")},
  };
  Table light_ = {
      {"background", must("#FFFFFF")},      {"headerBackground", must("#F9F9F9")},
      {"foreground", must("#111111")},      {"primary", must("#2196F3")},
      {"button", must("#F5F5F5")},          {"hyperlink", must("#2196F3")},
      {"focus", must("#2196F3/7F")},        {"hover", must("#000000/0F")},
      {"pressed", must("#000000/19")},      {"selection", must("#2196F3/3F")},
      {"error", must("#F44336")},           {"success", must("#43F436")},
      {"warning", must("#FF9800")},         {"disabled", must("#000000/42")},
      {"placeholder", must("#888888")},     {"disabledButton", must("#E5E5E5")},
      {"inputBackground", must("#F3F3F3")}, {"inputBorder", must("#E5E5E5")},
      {"menuBackground", must("#F5F5F5")},  {"overlayBackground", must("#FFFFFF/E6")},
      {"scrollBar", must("#000000/99")},    {"separator", must("#E3E3E3")},
      {"shadow", must("#000000/33")},       {"onPrimary", must("#FFFFFF")},
  };
  std::map<std::string, float, std::less<>> sizes_ = {
      {"text", 14},       {"headingText", 24},    {"subHeadingText", 18}, {"helperText", 12},
      {"padding", 6},     {"innerPadding", 8},    {"lineSpacing", 4},     {"iconInline", 20},
      {"inputRadius", 5}, {"inputBorder", 1},     {"scrollBar", 16},      {"scrollBarSmall", 3},
      {"separator", 1},   {"selectionRadius", 3},
  };
};

}  // namespace

std::optional<Color> parseColor(std::string_view text) {
  // Lengths 7 and 10 are the only accepted forms, and checking them first keeps every substr below
  // at least two characters long.
  if (text.size() != 7 && text.size() != 10) return std::nullopt;
  if (text[0] != '#' || (text.size() == 10 && text[7] != '/')) return std::nullopt;
  // The three channels start at offsets 1, 3 and 5; alpha starts at 8, after the slash.
  auto r = hexByte(text.substr(1)), g = hexByte(text.substr(3)), b = hexByte(text.substr(5));
  if (!r || !g || !b) return std::nullopt;
  // Without the alpha part, the colour is opaque.
  Color c{*r, *g, *b, 255};
  if (text.size() == 10) {
    auto a = hexByte(text.substr(8));
    if (!a) return std::nullopt;
    c.A = *a;
  }
  return c;
}

// Reverses parseColor: an opaque colour leaves out the alpha part, so formatting and then parsing
// gives the same Color back. For example, {33,150,243,127} becomes "#2196F3/7F".
std::string formatColor(Color c) {
  // The longest result, "#RRGGBB/AA", is 10 characters plus the terminator.
  char buf[16];
  if (c.A == 255)
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.R, c.G, c.B);
  else
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X/%02X", c.R, c.G, c.B, c.A);
  return buf;
}

std::shared_ptr<const Theme> defaultTheme() {
  // This function-local static is initialised once, on the first call, and then shared by every
  // caller.
  static const std::shared_ptr<const Theme> theme = std::make_shared<DefaultTheme>();
  return theme;
}

}  // namespace tolvo::toolkit
