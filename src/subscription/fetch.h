// One GET of one subscription URL and the reading of its answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

// What a subscription gave: its share links and what the service said about it.
struct SubBundle {
  std::vector<std::string> URIs;  // trimmed share links; never empty on success
  std::string Title;
  int64_t ExpireAt = 0;  // Unix seconds
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  std::string FetchedURL;  // the URL that answered, without the cache-buster
  std::string Status;      // subscription-status, trimmed and lower-cased
  std::vector<std::string> Mirrors;
  std::vector<std::string> Sites;
};

enum class SubTransport { Direct, LocalProxy };

inline constexpr int64_t kSubFetchTimeoutMs = 18'000;
inline constexpr size_t kSubBodyLimit = 4'194'304;

// The URL with "_" set to nowMs (Unix) in its query (keys sorted); unchanged when it does not parse.
std::string withCacheBuster(const std::string& url, int64_t nowMs);

// Fetches url once. A usable answer starts the device registration as a task of its own.
base::Result<SubBundle> fetchSubscriptionOnce(const std::string& url, SubTransport via,
                                              const ServiceAccess& access = ServiceAccess());

}  // namespace tolvo::subscription
