// Process-wide values that the window, the tray, the quit task and the updater share, and the
// single-instance guard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tolvo::app {

// Holds at most one pending signal; a post never blocks and is dropped when one is pending.
class ShowWindowQueue {
 public:
  // true when the signal was queued, false when one was already pending.
  bool post();
  // Takes the pending signal, waiting up to timeoutMs; false when none came.
  bool receive(int64_t timeoutMs);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

ShowWindowQueue& showWindowQueue();
std::atomic<int32_t>& quitFlag();
std::atomic<int32_t>& updateRunning();

// The steps every road out of the process shares, run once: the first caller runs them, callers
// meanwhile and later wait until they have ended. Each road keeps its own steps around them.
class ShutdownSequence {
 public:
  // true for the one caller that ran steps.
  bool run(const std::function<void()>& steps);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  enum class Phase { Idle, Running, Done } phase_ = Phase::Idle;
};

ShutdownSequence& shutdownSequence();

// An exclusive lock on "instance.lock" in the application folder, held for the life of the
// process. A second instance finds it taken before it touches any file: that refusal is of kind
// Busy; any other failure (an unwritable folder, a full disk) carries its own error.
class InstanceLock {
 public:
  static base::Result<InstanceLock> acquire(const std::string& dir, int attempts, int64_t waitMs,
                                            base::Clock& clock);
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  base::UniqueFd fd_;
};

// Ends the process from any thread: removes this run's fresh script folder, flushes standard
// streams and leaves without running static destructors, which would race the threads still running.
[[noreturn]] void exitProcess(int code);

}  // namespace tolvo::app
