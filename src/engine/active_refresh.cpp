#include "engine/active_refresh.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/status_texts.h"
#include "base/text.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/failover_tried.h"
#include "engine/latency.h"
#include "engine/pool_rules.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"
#include "subscription/account_refresh.h"
#include "subscription/labels.h"
#include "subscription/sub_meta.h"
#include "subscription/subid/subid.h"

namespace tolvo::engine {

namespace {

// Clears the refresh flag on every way out of the refresh that set it.
struct RefreshFlag {
  std::atomic<bool>& flag;
  ~RefreshFlag() { flag = false; }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The active subscription, as long as it is still the one with this id.
app::Sub* stillActiveLocked(app::App& a, const std::string& id) {
  app::Sub* s = a.state.activeSub();
  return s && s->ID == id ? s : nullptr;
}

}  // namespace

ParsedFeed parseFeed(const std::vector<std::string>& uris) {
  ParsedFeed out;
  for (const auto& raw : uris) {
    auto n = links::parseEndpoint(raw);
    if (!n) continue;
    out.raws.push_back(n->Raw);
    out.nodes.push_back(std::move(n.value()));
  }
  return out;
}

std::string continuingRaw(const std::vector<std::string>& feed, std::string_view current) {
  if (feed.empty()) return "";
  const std::string cur = base::trim(current);
  if (contains(feed, cur)) return cur;
  auto c = links::parseEndpoint(cur);
  if (!c || base::trim(c->Host).empty()) return feed.front();
  const bool sidecar = links::isSidecarRaw(cur);
  // A link that keeps the tunnel where it is wins outright; the same user on the same host comes
  // next, and any link on that host only when neither exists, so a precise match is never
  // overruled by a looser one.
  const std::string* sameUser = nullptr;
  const std::string* sameHost = nullptr;
  for (const auto& r : feed) {
    if (links::sameTunnelEndpoint(r, cur)) return r;
    if (sidecar && !links::isSidecarRaw(r)) continue;
    auto n = links::parseEndpoint(r);
    if (!n || !base::iequals(n->Host, c->Host)) continue;
    if (!sameHost) sameHost = &r;
    if (!sidecar && !sameUser && n->UUID == c->UUID) sameUser = &r;
  }
  if (sameUser) return *sameUser;
  if (sameHost) return *sameHost;
  return feed.front();
}

bool reconnectAfterFilter(bool wasAlive, bool wasWanted, std::string_view noted, std::string_view chosen) {
  if (!wasWanted) return false;
  if (!wasAlive) return true;
  return !chosen.empty() && chosen != noted && !links::sameTunnelEndpoint(chosen, noted);
}

base::Result<RefreshOutcome> refreshActiveOpts(app::App& a, bool announce, bool reconnect,
                                               const subscription::SubFetchOptions& fetch) {
  bool idle = false;
  if (!a.refresh.compare_exchange_strong(idle, true)) return RefreshOutcome{false};
  RefreshFlag clear{a.refresh};

  std::string id, url, current;
  bool wasUp = false;
  {
    std::lock_guard lock(a.mu);
    const app::Sub* s = a.state.activeSub();
    if (!s) return base::Error("Нет активной подписки");
    id = s->ID;
    url = s->URL;
    current = s->ActiveRaw;
    wasUp = a.alive.load();
    if (wasUp && !a.connectedRaw.empty()) current = a.connectedRaw;
  }

  auto bundle = subscription::fetchSubscription(a, url, fetch);
  if (!bundle) return bundle.error();
  const auto [feed, nodes] = parseFeed(bundle->URIs);
  if (feed.empty()) return base::Error("Пустая подписка");
  const std::string next = continuingRaw(feed, current);

  std::string active;
  {
    std::lock_guard lock(a.mu);
    // The user switched to another subscription meanwhile: these links are not its.
    app::Sub* s = stillActiveLocked(a, id);
    if (!s) return RefreshOutcome{true};
    const bool udp = a.state.allowUdp(), tcp = a.state.allowTcp();
    s->Nodes = feed;
    clearSidecarLatCacheLocked(a, feed);
    auto isDead = [&a](std::string_view raw) { return isFaceDeadCachedLocked(a, raw); };
    s->Filtered = filterRawsByProto(rematchWorkingPool(s->Filtered, feed, isDead), udp, tcp);
    if (s->Filtered.empty()) s->Filtered = poolFromFeedRaws(feed, udp, tcp, kPoolSize);
    clearFailoverKindTried(a);
    std::vector<std::string> pool = filterRawsByProto(s->workingNodes(), udp, tcp);
    if (pool.empty()) pool = s->Filtered;
    if (contains(pool, next) || pool.empty())
      s->ActiveRaw = next;
    else
      s->ActiveRaw = preferStableAmong(pool, current);
    s->Label = subscription::resolveSubLabel(bundle->Title, s->Label, nodes);
    if (const std::string answered = base::trim(bundle->FetchedURL); !answered.empty())
      s->URL = subid::PreferBetterURL(answered, s->URL);
    active = s->ActiveRaw;
    subscription::applySubBundleMeta(a, id, *bundle);
    (void)a.saveErr();  // a failed save shows on the status line itself
  }

  fetch.access.spawn([&a, access = fetch.access] { subscription::refreshAccountQuiet(a, access); });

  const bool serverChanged =
      !current.empty() && !active.empty() && !links::sameTunnelEndpoint(current, active);
  if (reconnect && serverChanged && wasUp && a.wantConnected.load()) {
    {
      std::lock_guard lock(a.mu);
      if (!stillActiveLocked(a, id)) return RefreshOutcome{true};
      if (announce) a.status = base::kStatusSubServerChanged;
    }
    // A failed reconnect leaves the status the connect set; the refresh itself succeeded.
    (void)requestConnect(a);
  }
  return RefreshOutcome{true};
}

void autoRefreshLoop(app::App& a, std::stop_token stop, const subscription::SubFetchOptions& fetch) {
  base::Ticker tick(*a.clock, kAutoRefreshEveryMs);
  while (tick.wait(stop)) {
    bool due;
    {
      std::lock_guard lock(a.mu);
      due = a.state.autoRefresh() && a.alive.load();
    }
    // A failed round only costs this round.
    if (due) (void)refreshActiveOpts(a, true, true, fetch);
  }
}

}  // namespace tolvo::engine
