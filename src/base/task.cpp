#include "base/task.h"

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
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Task::stop() {
  requestStop();
  join();
}

}  // namespace tolvo::base
