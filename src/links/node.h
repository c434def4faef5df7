// The one node record of the system: a share link parsed into its server and parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace tolvo::links {

struct Node {
  std::string UUID;  // VLESS user id, Hysteria2 password, WireGuard private key or "phantom"
  std::string Host;  // without brackets around an IPv6 literal
  int64_t Port = 0;  // kept as written: 0 and values above 65535 are not refused here
  std::string Name;
  std::string Raw;                       // the trimmed link text
  std::map<std::string, std::string> Q;  // the link's parameters plus markers

  // The parameter's value, empty when it is absent.
  const std::string& param(const std::string& key) const;
};

// The node as it goes out in /api/state: uuid, host, port, name, raw, q.
base::Json nodeToJson(const Node& n);

// Whether the tunnel core can dial the node at all. Parsing keeps ports outside 1 to 65535 and an
// empty VLESS user id as written (identity keys depend on them), but the core refuses such a node
// when it starts, so a generated configuration must leave it out.
bool isDialableNode(const Node& n);

}  // namespace tolvo::links
