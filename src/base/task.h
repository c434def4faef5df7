// "A task of its own": every background thread of the process starts here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvo::base {

// Runs fn on a new detached thread. Exceptions never escape it. For work that ends by itself.
void startTask(std::function<void()> fn);

// A loop's own thread that can be asked to stop and be joined: tests start and stop it, and the
// exit road stops it. The body sleeps through the clock seam with its token, so a stop ends a
// wait at once (Clock::sleepFor gives false), and it returns when the token asks.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void(std::stop_token)> body);
  Task(Task&&) noexcept = default;
  // Stops and joins the task held before.
  Task& operator=(Task&&) noexcept = default;
  // Asks the body to stop and waits for its end.
  ~Task() = default;

  bool running() const { return thread_.joinable(); }
  void requestStop() { thread_.request_stop(); }
  // Waits for the body's end; a no-op when none runs or when called from the task itself.
  void join();
  // requestStop, then join.
  void stop();
  std::stop_token stopToken() const { return thread_.get_stop_token(); }

 private:
  std::jthread thread_;
};

// Tasks of their own that use their owner's state: the owner's end asks them to stop and waits for
// them, so none outlives what it uses. Their bodies sleep with the token they are given.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { stopAndWait(); }

  // Runs fn on a thread of its own; after a stop request it still runs, with its token stopped.
  void start(std::function<void(std::stop_token)> fn);
  // Asks every task to stop and waits until none runs. Never call it from one of the tasks.
  void stopAndWait();
  // Waits up to ms until none runs; true when none does.
  bool waitIdle(int64_t ms);
  int running();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::stop_source stop_;
};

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
