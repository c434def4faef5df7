/*
 * Finds the device id in dir, or in the usual application folder when dir is empty.
 */
#include "subscription/service_access.h"

#include "app/sealed_state.h"

namespace tolvo::subscription {

std::string ServiceAccess::deviceID() const {
  return app::ensureDeviceID(dir.empty() ? app::appDir() : dir);
}

}  // namespace tolvo::subscription
