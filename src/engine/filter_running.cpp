/*
 * Holds one process-wide counter, created on first call, then shared.
 */
#include "engine/filter_running.h"

namespace tolvo::engine {

std::atomic<int32_t>& filterRunning() {
  static std::atomic<int32_t> flag{0};
  return flag;
}

}  // namespace tolvo::engine
