// The DejaVu fonts built into the executable, so that Cyrillic text never depends on the host.
#pragma once

#include "toolkit/theme.h"

namespace tolvo::toolkit {

FontData embeddedFont(TextStyle style);

}  // namespace tolvo::toolkit
