// How the client drives the tunnel core: its two command lines, the environment of a child, the
// loopback endpoints it serves and the reading of its traffic counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ports.h"

namespace tolvo::links {

inline constexpr const char* kCoreLoopback = "127.0.0.1";
inline constexpr int64_t kStatsQueryTimeoutMs = 700;
inline constexpr const char* kProxyStatsPattern = "outbound>>>proxy>>>";

// exe run -c configPath.
std::vector<std::string> xrayRunArgs(const std::string& exe, const std::string& configPath);
// exe api statsquery --server=127.0.0.1:10887 -pattern outbound>>>proxy>>>.
std::vector<std::string> xrayStatsQueryArgs(const std::string& exe);
// The additions to the client's own environment for a run: the core finds its data files (the
// country lists of the routing rules) in its own folder.
std::vector<std::string> xrayRunEnv(const std::string& coreDir);

struct Traffic {
  int64_t up = 0;
  int64_t down = 0;
};

// The query's output: JSON with a "stat" list of {name, value} (a missing value is 0), or text in
// which the first number after "uplink" and after "downlink" counts.
Traffic parseXrayStatsQuery(std::string_view output);
// The first decimal number after the first occurrence of word; 0 when none or too large.
int64_t extractStatValue(std::string_view text, std::string_view word);

// Runs the counter query against the running core within its time limit; zeros when it fails.
Traffic queryXrayTraffic(const std::string& exe, int64_t timeoutMs = kStatsQueryTimeoutMs);

}  // namespace tolvo::links
