// "A task of its own": every background thread of the process starts here.
#pragma once

#include <functional>

namespace tolvo::base {

// Runs fn on a new detached thread. Exceptions never escape it.
void startTask(std::function<void()> fn);

}  // namespace tolvo::base

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvo::base {

// A signal raised once and waited on by any number of threads.
class OneShot {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Gives true when the signal came within ms (negative: wait without limit).
  bool waitFor(int64_t ms) {
    std::unique_lock lock(mu_);
    if (ms < 0) {
      cv_.wait(lock, [&] { return fired_; });
      return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tolvo::base
