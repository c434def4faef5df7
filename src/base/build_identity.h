// Which build this is: shown in the window, sent to the service and compared by the updater.
#pragma once

namespace tolvo::base {

inline constexpr int kVersionCode = 146;
inline constexpr const char* kVersionName = "2.5.115";
inline constexpr const char* kUserAgent = "TOLVO-VPN-Desktop/2.5.115";

}  // namespace tolvo::base
