// The one typed refusal of a subscription fetch: the account's device limit blocks this device.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::subscription {

struct DeviceLimit {
  std::string Msg;
  std::string Code;        // "device_limit", "device_required" or "device_not_bound"
  std::string CabinetURL;  // a safe cabinet link, or empty
};

// An error of kind DeviceLimit carrying d; its text is Msg trimmed, or a fixed hint.
base::Error deviceLimitError(DeviceLimit d);
// The device-limit refusal anywhere in err's chain, or null.
const DeviceLimit* findDeviceLimit(const base::Error& err);

}  // namespace tolvo::subscription
