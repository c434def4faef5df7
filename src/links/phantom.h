// Phantom bundles: one link carrying several links of the same service as fall-back layers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "links/node.h"

namespace tolvo::links {

struct PhantomBundle {
  int64_t V = 1;                            // version, at least 1
  std::vector<std::string> Order;           // layer names in dial order, each present in URIs
  std::map<std::string, std::string> URIs;  // layer name to share link
};

struct PhantomParse {
  PhantomBundle bundle;
  std::string label;  // "Phantom" when the link has none
};

struct PhantomDial {
  Node node;
  std::string layer;
};

base::Result<PhantomParse> parsePhantom(std::string_view raw);

// The bundle's own node: the host and port of its first layer that parses.
base::Result<Node> phantomToNode(std::string_view raw);

// Chooses the layer to dial: the preferred one when it is there and untried, then the others in
// order; when all were tried, the order starts again. A "hy2" layer needs UDP, the rest TCP. The
// "hy2" layer is sent one UDP probe first; its answer does not change the choice.
base::Result<PhantomDial> pickPhantomDial(std::string_view raw, const std::string& preferred,
                                          const std::set<std::string>* tried, bool allowUdp, bool allowTcp);

// Sends one datagram of a single zero byte to host:port; true when a UDP socket could be connected
// within limitMs (name resolution included). A limit of 0 or below means 800 ms.
bool udpProbeOK(std::string_view host, int64_t port, int64_t limitMs);

}  // namespace tolvo::links
