/*
 * Supplies the window's theme by overlaying fixed tables of named colours and sizes on the
 * toolkit's default theme. Both tables are built once, on first use, as function-local statics.
 * Each lookup tries the local table first and falls back to the default theme for any name it
 * lacks. Fonts and icons always come from the default theme unchanged.
 */
#include "desktop/theme.h"

#include <map>
#include <string>

namespace tolvo::desktop {
namespace {

using toolkit::Color;

const std::map<std::string, Color, std::less<>>& palette() {
  // Built once by the lambda, so every later lookup shares one map.
  static const std::map<std::string, Color, std::less<>> table = [] {
    const std::pair<const char*, const char*> raw[] = {
        {"background", "#000010"},      {"headerBackground", "#000010"},
        {"foreground", "#E8EEF6"},      {"primary", "#04CDFF"},
        {"button", "#04CDFF"},          {"hyperlink", "#04CDFF"},
        {"focus", "#60FCFE"},           {"hover", "#001840"},
        {"pressed", "#002A38"},         {"selection", "#002A38"},
        {"error", "#FF6B8A"},           {"success", "#34D399"},
        {"warning", "#FBBF24"},         {"disabled", "#7A8FA8/99"},
        {"placeholder", "#7A8FA8"},     {"disabledButton", "#003A55"},
        {"inputBackground", "#000618"}, {"inputBorder", "#04CDFF/59"},
        {"menuBackground", "#001028"},  {"overlayBackground", "#000820/E6"},
        {"scrollBar", "#04CDFF/66"},    {"separator", "#04CDFF/33"},
        {"shadow", "#000010/88"},
    };
    std::map<std::string, Color, std::less<>> m;
    // Each hex string in the table must parse, because the optional is dereferenced without a
    // check.
    for (auto [name, hex] : raw) m[name] = *toolkit::parseColor(hex);
    return m;
  }();
  return table;
}

const std::map<std::string, float, std::less<>>& sizes() {
  // The transparent std::less<> comparator lets size() and palette() find a std::string_view key
  // without building a std::string.
  static const std::map<std::string, float, std::less<>> table = {
      {"text", 13},       {"headingText", 18},   {"subHeadingText", 14}, {"helperText", 11},
      {"padding", 8},     {"innerPadding", 6},   {"lineSpacing", 4},     {"iconInline", 18},
      {"inputRadius", 8}, {"inputBorder", 1.5f}, {"scrollBar", 10},      {"scrollBarSmall", 3},
      {"separator", 1},
  };
  return table;
}

}  // namespace

// The variant argument is ignored, so light and dark requests get the same palette colour.
Color tolvoTheme::color(std::string_view name, toolkit::Variant) const {
  if (auto it = palette().find(name); it != palette().end()) return it->second;
  // The light default would clash with the dark palette, so the dark one stands in always.
  return toolkit::defaultTheme()->color(name, toolkit::Variant::Dark);
}

toolkit::FontData tolvoTheme::font(toolkit::TextStyle style) const {
  return toolkit::defaultTheme()->font(style);
}

toolkit::Resource tolvoTheme::icon(std::string_view name) const {
  return toolkit::defaultTheme()->icon(name);
}

float tolvoTheme::size(std::string_view name) const {
  if (auto it = sizes().find(name); it != sizes().end()) return it->second;
  // A name missing here, such as any not in the table, gets the default theme's size.
  return toolkit::defaultTheme()->size(name);
}

std::shared_ptr<const toolkit::Theme> newTolvoTheme() {
  return std::make_shared<tolvoTheme>();
}

// Text that does not parse yields a default-constructed Color rather than an error.
toolkit::Color hex(const char* text) {
  return toolkit::parseColor(text).value_or(toolkit::Color{});
}

}  // namespace tolvo::desktop
