// The memory of the engine's last switch (the link, when it was chosen, the last switch time). App
// holds one; the rules that read it live in the engine.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tolvo::app {

struct StickyMemory {
  // A memory on a clock of its own (tests), or one that follows a clock pointer that may be
  // replaced after construction (App's, which tests swap for a manual clock).
  explicit StickyMemory(base::Clock& clock) : own_(&clock), clockSlot_(&own_) {}
  explicit StickyMemory(base::Clock* const* clockSlot) : clockSlot_(clockSlot) {}
  StickyMemory(const StickyMemory&) = delete;
  StickyMemory& operator=(const StickyMemory&) = delete;

  base::Clock& clock() const { return **clockSlot_; }

  std::mutex mu;                // leaf: the three values below are read and written together
  std::string raw;              // the link most recently switched to
  base::BootTime stickyAt;      // when it was chosen
  base::BootTime lastSwitchAt;  // when the last switch was made

 private:
  base::Clock* own_ = nullptr;
  base::Clock* const* clockSlot_;
};

}  // namespace tolvo::app
