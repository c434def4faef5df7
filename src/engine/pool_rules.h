// The working pool: phantom bundles, then one sidecar per endpoint, then at most six other links.
// Plain rules on lists of link texts; they hold no lock and touch no App state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/node.h"

namespace tolvo::engine {

inline constexpr int kPoolSize = 6;

using IsDeadFn = std::function<bool(std::string_view raw)>;

// Phantoms need UDP or TCP, sidecars UDP, the rest TCP. Links stay untrimmed and in order.
std::vector<std::string> filterRawsByProto(const std::vector<std::string>& raws, bool allowUdp,
                                           bool allowTcp);
// The feed's distinct phantom links, trimmed, in feed order.
std::vector<std::string> feedPhantomRaws(const std::vector<std::string>& feed, bool allowUdp, bool allowTcp);
// The phantoms first, then the kept links; phantoms that were among the kept links are replaced.
std::vector<std::string> mergePhantomsIntoKept(const std::vector<std::string>& kept,
                                               const std::vector<std::string>& phantoms);
// Whether one of the bundle's layers is already kept, by text or by host and port.
bool phantomMatchesKept(std::string_view phantom, const std::vector<std::string>& kept);

// One sidecar per endpoint, then at most n distinct non-sidecar kept links. With earlier sidecars
// given (even none), only their endpoints are carried, refreshed to the feed's last link for each;
// without, every sidecar endpoint of the feed is taken.
std::vector<std::string> withSidecarRaws(const std::vector<std::string>& kept,
                                         const std::vector<std::string>& feed, int n,
                                         const std::optional<std::vector<std::string>>& earlier);

// A fresh pool of size n (0 or less: 6) from the feed.
std::vector<std::string> poolFromFeedRaws(const std::vector<std::string>& feed, bool allowUdp, bool allowTcp,
                                          int n = kPoolSize);

// Carries a pool over to a new feed: each old link is found again by text, tunnel endpoint, soft
// endpoint or user id; the rest is topped up in connect order. Gains no new sidecar endpoints.
std::vector<std::string> rematchWorkingPool(const std::vector<std::string>& oldPool,
                                            const std::vector<std::string>& feed,
                                            const IsDeadFn& isDead = {});

// The first link of the nodes in connect order, or empty.
std::string pickStableRaw(const std::vector<links::Node>& nodes);
// The link that should be active: the current one when it is in the pool, else its server's link
// there, else the stable pick. The current link is compared as given.
std::string preferStableAmong(const std::vector<std::string>& pool, std::string_view current);

// The first Hysteria2 link, then the AmneziaWG links, then the other Hysteria2 links; unchanged
// unless both kinds are present.
std::vector<std::string> sidecarProbeOrder(const std::vector<std::string>& raws);

}  // namespace tolvo::engine
