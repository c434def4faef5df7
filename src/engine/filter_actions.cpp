#include "engine/filter_actions.h"

#include <algorithm>
#include <mutex>

#include "base/status_texts.h"
#include "base/text.h"
#include "desktop/deskopt/deskopt.h"
#include "engine/latency.h"
#include "engine/pool_rules.h"
#include "engine/pool_upkeep.h"
#include "links/endpoint_keys.h"

namespace tolvo::engine {
namespace {

bool anyMeasured(const LatencyResults& r) {
  return std::any_of(r.begin(), r.end(), [](const auto& e) { return e.second >= 0; });
}

// Times the pool, then stores it with its pick; the times, so a caller can tell whether any answered.
base::Result<LatencyResults> retimeAndPick(app::App& a, const std::vector<std::string>& pool,
                                           const std::string& current, const std::string& subID,
                                           const std::string& label,
                                           const std::vector<std::string>* onlyFeed) {
  if (pool.empty()) return base::Error("пустой пул ключей");
  a.setStatus(label + "…");
  LatencyResults measured = measureLatencies(a, pool);
  {
    std::lock_guard lock(a.mu);
    for (const auto& [raw, ms] : measured) a.latMs[raw] = ms;
  }
  applyWorkingPoolPickLat(a, pool, current, subID, measured, label, true, onlyFeed);
  return measured;
}

struct Snapshot {
  bool found = false;
  std::string id, current, mode;
  std::vector<std::string> feed, pool;
  bool alive = false;
};

Snapshot snapshot(app::App& a, bool keepTunnel) {
  Snapshot s;
  std::lock_guard lock(a.mu);
  s.alive = a.alive.load();
  s.mode = a.state.Mode;
  const app::Sub* sub = a.state.activeSub();
  if (!sub) return s;
  s.found = true;
  s.id = sub->ID;
  s.feed = sub->Nodes;
  s.pool = sub->Filtered;
  s.current = base::trim(a.connectedRaw);
  if (!(keepTunnel && s.alive) || s.current.empty()) s.current = base::trim(sub->ActiveRaw);
  return s;
}

// A live TUN tunnel carrying games must not drop: the pool is re-timed instead of filtered.
base::Result<FilteredPick> retimeGamePool(app::App& a, const Snapshot& snap) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(a.mu);
    pruneDeadFromFilteredLocked(a);
    const app::Sub* sub = a.state.activeSub();
    list = sub ? sub->workingNodes() : snap.pool;
  }
  if (list.empty()) list = snap.feed;
  if (list.size() > static_cast<size_t>(kPoolSize)) list.resize(kPoolSize);
  {
    std::lock_guard lock(a.mu);
    std::vector<std::string> live;
    for (const auto& raw : list)
      if (!isDeadLinkLocked(a, raw)) live.push_back(raw);
    if (!live.empty()) list = std::move(live);
  }
  auto measured = retimeAndPick(a, list, snap.current, snap.id, base::kStatusGamePool, &snap.feed);
  if (!measured) return measured.error();
  return FilteredPick{anyMeasured(*measured)};
}

// After a failed filter the old pool stays, picked again from the times already known: measuring
// it afresh could hold the window's request past its time-out.
void keepOldPool(app::App& a, const Snapshot& snap) {
  LatencyResults known;
  {
    std::lock_guard lock(a.mu);
    for (const auto& raw : snap.pool)
      if (auto it = a.latMs.find(raw); it != a.latMs.end()) known[raw] = it->second;
  }
  applyWorkingPoolPickLat(a, snap.pool, snap.current, snap.id, known, base::kStatusGameFilterFault, true,
                          &snap.feed);
}

}  // namespace

app::Sub* subByIDLocked(app::App& a, const std::string& id) {
  for (auto& s : a.state.Subs)
    if (s.ID == id) return &s;
  return nullptr;
}

base::Result<FilteredPick> selectFilteredFastest(app::App& a, bool keepTunnel) {
  const Snapshot snap = snapshot(a, keepTunnel);
  if (!snap.found || snap.feed.empty()) return base::Error(kNoKeys);
  // No filter runs here, so the slot stays free for one that does.
  if (keepTunnel && snap.alive && snap.mode == "tun") return retimeGamePool(a, snap);

  // The slot comes first, so that a second filter is refused before it changes anything.
  std::optional<FilterClaim> claim = FilterClaim::take();
  if (!claim) return base::Error(kFilterBusy, base::ErrorKind::Busy);
  a.setStatus(base::kStatusFiltering);
  {
    std::lock_guard lock(a.mu);
    clearSidecarLatCacheLocked(a, snap.feed);
  }
  auto run = filterNodesViaYoutube(a, snap.feed, snap.alive && !keepTunnel, &*claim);
  if (!run) {
    if (keepTunnel && !snap.pool.empty()) keepOldPool(a, snap);
    return run.error();
  }
  {
    // A kept link that was never measured gets no value: a made-up 0 ms would rank it fastest.
    std::lock_guard lock(a.mu);
    for (const auto& [raw, ms] : run->results) a.latMs[raw] = ms;
  }
  applyWorkingPoolPickLat(a, run->kept, snap.current, snap.id, run->results, base::kStatusFastKey, keepTunnel,
                          &snap.feed);
  return FilteredPick{!run->fallback};
}

base::Status selectFilteredFastestOpts(app::App& a, bool keepTunnel) {
  auto picked = selectFilteredFastest(a, keepTunnel);
  if (!picked) return picked.error();
  return {};
}

base::Result<std::vector<std::string>> applyFilteredNodes(app::App& a, const std::string& subID,
                                                          const std::vector<std::string>& feed,
                                                          const std::string& current) {
  auto run = filterNodesViaYoutube(a, feed, a.alive.load());
  if (!run) return run.error();
  std::lock_guard lock(a.mu);
  a.latMs = run->results;
  // Failures go in too, so their faces count as dead.
  for (const auto& [raw, ms] : run->results) putLatCacheLocked(a, raw, ms);
  // A re-add or a refresh during the run may have given the subscription another feed; a pool of
  // the old one would point at links it no longer has.
  if (app::Sub* s = subByIDLocked(a, subID); s && s->Nodes == feed) {
    s->Filtered = run->kept;
    s->ActiveRaw = preferStableAmong(run->kept, current);
  }
  std::string status = base::kStatusWorking + std::to_string(run->kept.size());
  if (feed.size() > run->kept.size())
    status += " · отфильтровано " + std::to_string(feed.size() - run->kept.size());
  a.status = status;
  (void)a.saveErr();  // a failed save shows on the status line itself
  return run->kept;
}

base::Status applyWorkingPoolPick(app::App& a, const std::vector<std::string>& pool,
                                  const std::string& current, const std::string& subID,
                                  const std::string& label) {
  auto measured = retimeAndPick(a, pool, current, subID, label, nullptr);
  if (!measured) return measured.error();
  return {};
}

void applyWorkingPoolPickLat(app::App& a, const std::vector<std::string>& pool, const std::string& current,
                             const std::string& subID, const std::optional<LatencyResults>& results,
                             const std::string& label, bool keepCurrent,
                             const std::vector<std::string>* onlyFeed) {
  std::string pick;
  if (keepCurrent && !current.empty()) {
    if (std::find(pool.begin(), pool.end(), current) != pool.end()) {
      pick = current;
    } else {
      for (const auto& raw : pool)
        if (links::sameTunnelEndpoint(raw, current)) {
          pick = raw;
          break;
        }
    }
    if (pick.empty()) pick = preferStableAmong(pool, current);
  }
  if (pick.empty()) {
    deskopt::LatencyTable times;
    if (results) times.insert(results->begin(), results->end());
    pick = deskopt::PickFastestRaw(pool, times);
  }
  if (pick.empty()) pick = preferStableAmong(pool, current);
  int64_t ms = -1;
  if (results)
    if (auto it = results->find(pick); it != results->end()) ms = it->second;

  std::string name = base::trim(label);
  if (name.empty()) name = base::kStatusFastKey;
  const std::string size = std::to_string(pool.size());

  std::lock_guard lock(a.mu);
  app::Sub* s =
      subID.empty() ? (a.state.Subs.empty() ? nullptr : &a.state.Subs.front()) : subByIDLocked(a, subID);
  // A refresh or a re-add gave the subscription another feed meanwhile: its own pool and active
  // link stand, and this pool of the old one would point at links it may no longer have.
  if (s && onlyFeed && s->Nodes != *onlyFeed) return;
  if (s) {
    s->Filtered = pool;
    s->ActiveRaw = pick;
    if (a.state.ActiveID.empty()) a.state.ActiveID = s->ID;
  }
  a.status =
      ms < 0 ? name + " · рабочих " + size : name + " · " + std::to_string(ms) + " мс · рабочих " + size;
  (void)a.saveErr();  // a failed save shows on the status line itself
}

}  // namespace tolvo::engine
