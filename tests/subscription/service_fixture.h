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
#include "fakes/service_access.h"
#include "kit/temp_home.h"
#include "subscription/device_note.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::ensureDir(app::appDir(), 0700).ok());
    access = fakes::accessTo(fake, app::appDir(), tasks);
    access.clock = &clock;
    setDeviceNote("");
  }
  void TearDown() override {
    joinTasks();
    EXPECT_TRUE(fake.unexpected().empty())
        << fake.unexpected().front().method << " " << fake.unexpected().front().path;
    setDeviceNote("");
  }
  // Joins every task, also those that tasks being joined start meanwhile.
  void joinTasks() { tasks.join(); }
  std::string deviceID() { return app::ensureDeviceID(app::appDir()); }

  testkit::TempHome home;
  fakes::FakeService fake;
  base::ManualClock clock{1'700'000'000'123};
  fakes::JoinableTasks tasks;
  ServiceAccess access;
};

}  // namespace tolvo::subscription
