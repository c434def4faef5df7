// Identity keys: when two different link texts lead to the same dial, tunnel or server.
#pragma once

#include <string>
#include <string_view>

#include "links/node.h"
#include "links/share_link.h"

namespace tolvo::links {

// host|port|path|fp|mode, lower-cased with their defaults.
std::string dialKey(const Node& n);
std::string dialKey(const VlessView& v);
bool sameDial(const Node& a, const Node& b);

// What a tunnel to this link is: names and server names do not count.
std::string tunnelEndpointKey(std::string_view raw);
// False when either text is empty; texts are compared untrimmed.
bool sameTunnelEndpoint(std::string_view a, std::string_view b);

// Sidecars by host|port|transport, other links by uuid|host|port.
std::string softEndpointKey(std::string_view raw);

// The two keys above of a VLESS link from its view, so that a long list is parsed once.
std::string tunnelEndpointKey(const VlessView& v);
std::string softEndpointKey(const VlessView& v);

// host|port|transport of a link that parses, else the trimmed text.
std::string sidecarEndpointKey(std::string_view raw);

}  // namespace tolvo::links
