/*
 * Starts every background thread through runGuarded, which writes a std::exception's message to
 * stderr and lets the thread end quietly. TaskGroup counts its running threads under mu_ and
 * shares one stop_source, so stopAndWait can request a stop and then sleep on idle_ until the
 * count reaches zero.
 */
#include "base/task.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tolvo::base {

namespace {

void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TOLVO-VPN: task failed: %s\n", e.what());
  }
}

}  // namespace

void startTask(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { runGuarded(fn); }).detach();
}

Task::Task(std::function<void(std::stop_token)> body)
    : thread_([body = std::move(body)](std::stop_token stop) { runGuarded([&] { body(stop); }); }) {}

void Task::join() {
  // Joining from the task's own thread is skipped, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Task::stop() {
  requestStop();
  join();
}

void TaskGroup::start(std::function<void(std::stop_token)> fn) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    // The task is counted before its thread starts, so a stopAndWait right after start still waits
    // for it.
    ++running_;
    token = stop_.get_token();
  }
  std::thread([this, fn = std::move(fn), token]() mutable {
    runGuarded([&] { fn(token); });
    fn = nullptr;  // what it holds goes before the owner may
    std::lock_guard lock(mu_);
    // Notified under the lock: the owner may destroy the group as soon as it sees zero.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void TaskGroup::stopAndWait() {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool TaskGroup::waitIdle(int64_t ms) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return running_ == 0; });
}

int TaskGroup::running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tolvo::base
