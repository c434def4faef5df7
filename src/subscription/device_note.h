// The device note: one process-wide text that device registration leaves for the status display.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::subscription {

// Stores text trimmed; safe from any task.
void setDeviceNote(std::string_view text);
std::string deviceNote();

}  // namespace tolvo::subscription
