// The program's built-in logo: one 256 x 256 PNG with transparent corners, served by the control
// API and shown by the window and the tray.
#pragma once

#include <string_view>

namespace tolvo::base {

std::string_view logoPNG();

}  // namespace tolvo::base
