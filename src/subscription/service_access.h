// How this process reaches the service: the pinned-client settings, the application folder that
// holds the device id, the clock, and how a task of its own is started.
#pragma once

#include <functional>
#include <string>

#include "base/build_identity.h"
#include "base/clock.h"
#include "base/task.h"
#include "subscription/pinned_client.h"

namespace tolvo::subscription {

inline constexpr const char* kClientUserAgent = base::kUserAgent;
inline constexpr const char* kClientVersion = base::kVersionName;

struct ServiceAccess {
  PinnedClientSettings pinned = defaultPinnedSettings();
  std::string dir;  // the application folder; empty: the usual one in HOME
  base::Clock* clock = &base::systemClock();
  // Fire-and-forget work (device registration) starts here; tests collect it to join it.
  std::function<void(std::function<void()>)> spawn = base::startTask;

  std::string deviceID() const;
};

}  // namespace tolvo::subscription
