/*
 * Polls a predicate every 5 ms against a steady-clock deadline.
 */
#include "kit/wait.h"

#include <thread>

namespace tolvo::testkit {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check after the deadline means even a zero deadline runs pred once.
  return pred();
}

}  // namespace tolvo::testkit
