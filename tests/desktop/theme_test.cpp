/*
 * Checks that tolvoTheme answers the colour names in its own table with the same value for dark
 * and light, and sends every other colour name to the toolkit default theme's dark variant. Fonts
 * come from the default too, and sizes come from a table of its own, falling back to the default.
 */
#include "desktop/theme.h"

#include <gtest/gtest.h>

namespace tolvo::desktop {
namespace {

using toolkit::Variant;

// Each entry must format to the same string under Variant::Dark and Variant::Light, so the palette
// has no separate light values.
TEST(TolvoTheme, ColoursComeFromThePaletteForEitherVariant) {
  const std::pair<const char*, const char*> table[] = {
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
  tolvoTheme t;
  for (auto [name, hex] : table) {
    EXPECT_EQ(toolkit::formatColor(t.color(name, Variant::Dark)), hex) << name;
    EXPECT_EQ(toolkit::formatColor(t.color(name, Variant::Light)), hex) << name;
  }
}

TEST(TolvoTheme, OtherNamesGoToTheDarkDefault) {
  tolvoTheme t;
  auto def = toolkit::defaultTheme();
  // The default's light variant differs here, so asking for light must still give dark.
  ASSERT_NE(def->color("onPrimary", Variant::Light).A, 0);
  EXPECT_EQ(t.color("onPrimary", Variant::Light), def->color("onPrimary", Variant::Dark));
  // The default's scrollBar also differs by variant, yet the first test got one value for both, so
  // tolvo's table wins over the default for that name.
  ASSERT_NE(def->color("scrollBar", Variant::Light), def->color("scrollBar", Variant::Dark));
  // A name known to neither table still follows the dark rule rather than failing.
  EXPECT_EQ(t.color("no-such", Variant::Light), def->color("no-such", Variant::Dark));
  EXPECT_EQ(t.font(toolkit::TextStyle::Bold).Data, def->font(toolkit::TextStyle::Bold).Data);
  EXPECT_GT(t.font(toolkit::TextStyle::Mono).Size, 100000u);
}

// Exact float comparison holds because every value here, 1.5f included, is exactly representable.
TEST(TolvoTheme, SizesComeFromTheTableElseTheDefault) {
  const std::pair<const char*, float> table[] = {
      {"text", 13},       {"headingText", 18},   {"subHeadingText", 14}, {"helperText", 11},
      {"padding", 8},     {"innerPadding", 6},   {"lineSpacing", 4},     {"iconInline", 18},
      {"inputRadius", 8}, {"inputBorder", 1.5f}, {"scrollBar", 10},      {"scrollBarSmall", 3},
      {"separator", 1},
  };
  tolvoTheme t;
  for (auto [name, v] : table) EXPECT_EQ(t.size(name), v) << name;
  EXPECT_EQ(t.size("selectionRadius"), toolkit::defaultTheme()->size("selectionRadius"));
  // Guards against both sides being zero, which would let the fallback check pass without the
  // default giving anything.
  EXPECT_GT(t.size("selectionRadius"), 0);
}

}  // namespace
}  // namespace tolvo::desktop
