// Identity keys: when two different link texts lead to the same dial, tunnel or server.
#pragma once

#include <string>
#include <string_view>

#include "links/node.h"

namespace tolvo::links {

// host|port|path|fp|mode, lower-cased with their defaults.
std::string dialKey(const Node& n);
bool sameDial(const Node& a, const Node& b);

// What a tunnel to this link is: names and server names do not count.
std::string tunnelEndpointKey(std::string_view raw);
// False when either text is empty; texts are compared untrimmed.
bool sameTunnelEndpoint(std::string_view a, std::string_view b);

// Sidecars by host|port|transport, other links by uuid|host|port.
std::string softEndpointKey(std::string_view raw);

// host|port|transport of a link that parses, else the trimmed text.
std::string sidecarEndpointKey(std::string_view raw);

}  // namespace tolvo::links
