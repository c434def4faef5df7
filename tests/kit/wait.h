// Waits for a condition against a deadline instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <functional>

namespace tolvo::testkit {

// Polls pred every few milliseconds; true as soon as it holds, false at the deadline. The default
// deadline has room for a client that takes its time to start on a machine loaded many times over:
// a wait that holds ends at its event, so only a failing one pays for the room.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace tolvo::testkit
