// Keeping the active subscription fresh: its links, pool, active link, label and metadata.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "links/node.h"
#include "subscription/fetch_subscription.h"

namespace tolvo::engine {

struct RefreshOutcome {
  bool ran = false;  // false: another refresh was running, and this call did nothing
};

// Fetches the active subscription and applies it. reconnect: a changed server behind the active
// link restarts the tunnel; announce: the status says why first. Returns at once, having done
// nothing (ran false), when another refresh runs. Called without mu; connects after releasing it.
base::Result<RefreshOutcome> refreshActiveOpts(app::App& a, bool announce, bool reconnect,
                                               const subscription::SubFetchOptions& fetch = {});

// The links of a feed that parse, as their nodes and their link texts, in feed order.
struct ParsedFeed {
  std::vector<std::string> raws;
  std::vector<links::Node> nodes;
};
ParsedFeed parseFeed(const std::vector<std::string>& uris);

// The link of a new feed that continues current: the same link; else one on the same tunnel
// endpoint, the same user on the same host, or for a sidecar a sidecar on the same endpoint; else
// the first link on the same host (a sidecar for a sidecar); else the feed's first link. Empty
// only for an empty feed.
std::string continuingRaw(const std::vector<std::string>& feed, std::string_view current);

// After a filter that kept the tunnel as it was: a tunnel that was down but wanted comes up; one
// that was up moves only when the chosen link leads to another tunnel endpoint than the noted one.
bool reconnectAfterFilter(bool wasAlive, bool wasWanted, std::string_view noted, std::string_view chosen);

inline constexpr int64_t kAutoRefreshEveryMs = 90'000;

// Every 90 s of a.clock while the tunnel is up and auto_refresh is on: refreshActiveOpts with
// announce and reconnect. Runs until stop is requested.
void autoRefreshLoop(app::App& a, std::stop_token stop, const subscription::SubFetchOptions& fetch = {});

}  // namespace tolvo::engine
