// The stand-in service and a ServiceAccess that reaches it: its endpoints and pin, its CA, its
// connect map, a temp HOME with the device id, a manual clock, and joinable background tasks.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/sealed_state.h"
#include "base/clock.h"
#include "base/files.h"
#include "fakes/fake_service.h"
#include "kit/temp_home.h"
#include "subscription/device_note.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::ensureDir(app::appDir(), 0700).ok());
    access.pinned.endpoints = fake.endpoints();
    access.pinned.caFile = fake.caFile();
    access.pinned.connectMap = fake.connectMap();
    access.dir = app::appDir();
    access.clock = &clock;
    access.spawn = [this](std::function<void()> fn) {
      std::lock_guard lock(tasksMu);
      ++spawned;
      tasks.emplace_back(std::move(fn));
    };
    setDeviceNote("");
  }
  void TearDown() override {
    joinTasks();
    EXPECT_TRUE(fake.unexpected().empty())
        << fake.unexpected().front().method << " " << fake.unexpected().front().path;
    setDeviceNote("");
  }
  // Joins every task, also those that tasks being joined start meanwhile.
  void joinTasks() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(tasksMu);
        running.swap(tasks);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  }
  std::string deviceID() { return app::ensureDeviceID(app::appDir()); }

  testkit::TempHome home;
  fakes::FakeService fake;
  base::ManualClock clock{1'700'000'000'123};
  ServiceAccess access;
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
  int spawned = 0;
};

}  // namespace tolvo::subscription
