// The built-in logo and its round crop for the window's icons.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::desktop {

// Makes a square logo circular with a soft edge; an image that is not a PNG, too small, or already
// transparent at its corners comes back unchanged.
std::string circleCropPNG(std::string_view png);
// The 256 x 256 logo (transparent corners) and its round crop.
const std::string& logoPNG();
const std::string& roundLogoPNG();

}  // namespace tolvo::desktop
