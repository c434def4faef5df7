// The client's fixed loopback ports: the core's SOCKS and HTTP proxies and its statistics API, and
// the control API.
#pragma once

namespace tolvo::base {

inline constexpr int kSocksPort = 10808;
inline constexpr int kHttpProxyPort = 10809;
inline constexpr int kStatsPort = 10887;
inline constexpr int kApiPort = 17888;

}  // namespace tolvo::base
