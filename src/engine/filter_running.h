// The process-wide mark of a working-key filter in progress: a second filter is refused while it
// is set, and the proxy watchdog leaves the desktop proxy alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvo::engine {

std::atomic<int32_t>& filterRunning();

}  // namespace tolvo::engine
