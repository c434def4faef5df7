// The failover candidate order after a link failed: the same server's next faces first, then the
// CDN edge, then the best face of every other server, then REALITY, then anything left.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::engine {

// Whether a face kind (by name) was already tried on a host (lower-cased, trimmed).
using KindTried = std::function<bool(const std::string& host, const std::string& kind)>;

// Without a kinds-tried test every kind counts as untried.
std::vector<std::string> failoverPoolRaws(const std::vector<std::string>& pool, std::string_view current,
                                          const KindTried& tried = {});

}  // namespace tolvo::engine
