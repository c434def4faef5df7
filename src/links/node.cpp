/*
 * Looks up Node parameters, writes a Node out as JSON and checks whether it can be dialed.
 */
#include "links/node.h"

namespace tolvo::links {

const std::string& Node::param(const std::string& key) const {
  // A static empty string lets a missing key return a reference that outlives the call.
  static const std::string empty;
  auto it = Q.find(key);
  return it == Q.end() ? empty : it->second;
}

base::Json nodeToJson(const Node& n) {
  base::Json q = base::Json::object();
  for (const auto& [k, v] : n.Q) q[k] = v;
  return base::Json{{"uuid", n.UUID}, {"host", n.Host}, {"port", n.Port},
                    {"name", n.Name}, {"raw", n.Raw},   {"q", std::move(q)}};
}

bool isDialableNode(const Node& n) {
  return !n.UUID.empty() && !n.Host.empty() && n.Port >= 1 && n.Port <= 65535;
}

}  // namespace tolvo::links
