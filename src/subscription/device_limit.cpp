/*
 * Makes and finds the device-limit error: deviceLimitError attaches the DeviceLimit to the error
 * as its payload, and findDeviceLimit looks for that kind in err's chain and returns the payload.
 */
#include "subscription/device_limit.h"

#include "base/text.h"

namespace tolvo::subscription {

base::Error deviceLimitError(DeviceLimit d) {
  std::string text = base::trim(d.Msg);
  if (text.empty()) text = "Лимит устройств TOLVO — отвяжите слот в кабинете";
  base::Error e(text, base::ErrorKind::DeviceLimit);
  e.with(std::move(d));
  return e;
}

const DeviceLimit* findDeviceLimit(const base::Error& err) {
  const base::Error* e = err.find(base::ErrorKind::DeviceLimit);
  return e ? e->payload<DeviceLimit>() : nullptr;
}

}  // namespace tolvo::subscription
