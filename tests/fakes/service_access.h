// How code under test reaches the stand-in service: its endpoints, pin and CA, its connect map,
// and background tasks started on threads that the test joins before what they use goes away.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_service.h"
#include "subscription/service_access.h"

namespace tolvo::fakes {

class JoinableTasks {
 public:
  JoinableTasks() = default;
  JoinableTasks(const JoinableTasks&) = delete;
  JoinableTasks& operator=(const JoinableTasks&) = delete;
  ~JoinableTasks() { join(); }

  // A spawn function for ServiceAccess; it must not outlive this object.
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      ++started_;
      threads_.emplace_back(std::move(fn));
    };
  }
  // Joins every task, also those that tasks being joined start meanwhile.
  void join() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mu_);
        running.swap(threads_);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

// Access to the fake from the application folder dir, with its tasks on tasks.
inline subscription::ServiceAccess accessTo(const FakeService& fake, const std::string& dir,
                                            JoinableTasks& tasks) {
  subscription::ServiceAccess access;
  access.pinned.endpoints = fake.endpoints();
  access.pinned.caFile = fake.caFile();
  access.pinned.connectMap = fake.connectMap();
  access.pinned.resolve = [](const std::string& host, int port) {
    return base::resolveHost(FakeService::addressOf(host), port, SOCK_STREAM, 1000);
  };
  access.dir = dir;
  access.spawn = tasks.spawner();
  return access;
}

}  // namespace tolvo::fakes
