// The window's size from the screen's work area, and the cap on its later growth.
#pragma once

#include <string_view>
#include <utility>

namespace tolvo::toolkit {
class Window;
}

namespace tolvo::desktop {

// Width and height from xdpyinfo's "dimensions:" line, the panel allowance taken off; 0 x 0 when
// the output has no such line or it does not parse.
std::pair<int, int> parseXdpyinfoWorkArea(std::string_view output);
// The work area in pixels, 0 x 0 without a display or without xdpyinfo.
std::pair<int, int> screenWorkAreaPixels();
float canvasScaleOr1(const toolkit::Window* w);
std::pair<float, float> screenWorkAreaLogical(const toolkit::Window* w);
// Sizes and centres the window; gives the width and height caps.
std::pair<float, float> applyWindowGeometry(toolkit::Window& w);
void clampWindowGrowth(toolkit::Window* w, float capW, float capH);

}  // namespace tolvo::desktop
