// The routing part of the core's configuration, shared by the generator's files.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "links/node.h"
#include "links/xray_config.h"

namespace tolvo::links {

struct RoutingParts {
  base::Json rules;
  base::Json dnsServers;
  std::string domainStrategy;
};

// The rule list, the DNS servers and the domain strategy of an effective profile.
RoutingParts buildRouting(const std::string& profile, const base::Json& clientTags,
                          const std::vector<std::string>& extraHosts, const Node& n,
                          const HostResolver& resolve);

}  // namespace tolvo::links
