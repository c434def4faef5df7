// Waits for a condition against a deadline instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <functional>

namespace tolvo::testkit {

// Polls pred every few milliseconds; true as soon as it holds, false at the deadline.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace tolvo::testkit
