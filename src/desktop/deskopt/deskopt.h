// Display classes and select options of the window, and the fastest-link pick the engine shares.
// Free of any GUI dependency so that the engine can link it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::deskopt {

// Status classes.
inline constexpr int kStatusIdle = 0;
inline constexpr int kStatusConnected = 1;
inline constexpr int kStatusInProgress = 2;
inline constexpr int kStatusFailed = 3;

// Account classes.
inline constexpr int kAccountNone = 0;
inline constexpr int kAccountFine = 1;
inline constexpr int kAccountSoon = 2;
inline constexpr int kAccountUrgent = 3;

// Link text to whole milliseconds; -1 or less marks a failed measurement.
using LatencyTable = std::map<std::string, int64_t, std::less<>>;

int ClassifyStatus(bool running, std::string_view status);
// daysLeft is -1 when there is no expiry to count.
int ClassifyAccount(int64_t daysLeft, bool enabled, std::string_view blockReason);
// "tun" or "proxy" from the mode select's label.
std::string ModeFromOption(std::string_view label);
// "bypass-ru" or "proxy-all" from a routing select's label.
std::string RouteFromOption(std::string_view label);
// The measured link with the lowest latency (the earlier one on a tie), else the first link, else "".
std::string PickFastestRaw(const std::vector<std::string>& links, const LatencyTable& latency);

}  // namespace tolvo::deskopt
