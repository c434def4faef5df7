// Link kinds, the one dispatcher that turns any share link into a Node, and the VLESS parser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "links/node.h"

namespace tolvo::links {

bool isPhantomURI(std::string_view raw);
bool isHy2URI(std::string_view raw);
bool isAwgURI(std::string_view raw);
// Hysteria2 and AmneziaWG links: the sidecars of a working pool.
bool isSidecarRaw(std::string_view raw);

// Parses a link of any kind; the chosen parser's error is returned unchanged.
base::Result<Node> parseEndpoint(std::string_view raw);

// VLESS links only ("vless://" in exact case). The node's Name is as written; callers that compare
// names trim it.
base::Result<Node> parseVless(std::string_view raw);

// "phantom", "hy2", "awg" or "vless".
std::string nodeTransport(const Node& n);

}  // namespace tolvo::links
