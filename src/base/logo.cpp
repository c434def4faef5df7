/*
 * Gives out the embedded logo's bytes as a view, without copying them.
 */
#include "base/logo.h"

namespace tolvo::embedded {
extern const std::string_view logo_png;
}

namespace tolvo::base {

std::string_view logoPNG() {
  return embedded::logo_png;
}

}  // namespace tolvo::base
