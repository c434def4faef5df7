// Texts of the traffic line and the session timer; never follow the locale's number format.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace tolvo::desktop {

std::string humanBytes(int64_t n);
// Time since startMs (Unix milliseconds) as hours:minutes:seconds; the hours are not capped.
std::string formatSessionTimer(int64_t startMs, base::Clock& clock = base::systemClock());

}  // namespace tolvo::desktop
