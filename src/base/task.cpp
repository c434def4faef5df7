#include "base/task.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace tolvo::base {

void startTask(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "TOLVO-VPN: task failed: %s\n", e.what());
    }
  }).detach();
}

}  // namespace tolvo::base
