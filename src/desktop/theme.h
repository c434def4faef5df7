// The window's look: a dark navy palette with a cyan accent and slightly tighter sizes.
#pragma once

#include <memory>

#include "toolkit/theme.h"

namespace tolvo::desktop {

// The same palette serves both variants; what it leaves out comes from the toolkit's dark default.
struct tolvoTheme final : toolkit::Theme {
  toolkit::Color color(std::string_view name, toolkit::Variant variant) const override;
  toolkit::FontData font(toolkit::TextStyle style) const override;
  toolkit::Resource icon(std::string_view name) const override;
  float size(std::string_view name) const override;
};

std::shared_ptr<const toolkit::Theme> newTolvoTheme();

// A colour of the window's code, written "#RRGGBB" or "#RRGGBB/AA".
toolkit::Color hex(const char* text);

}  // namespace tolvo::desktop
