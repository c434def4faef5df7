#include "engine/pool_upkeep.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "base/text.h"
#include "desktop/deskopt/deskopt.h"
#include "engine/latency.h"
#include "engine/pool_rules.h"
#include "links/endpoint_keys.h"

namespace tolvo::engine {
namespace {

bool heldBy(const std::vector<std::string>& pool, const std::string& raw) {
  return std::any_of(pool.begin(), pool.end(),
                     [&](const std::string& p) { return p == raw || links::sameTunnelEndpoint(p, raw); });
}

}  // namespace

bool isDeadLinkLocked(app::App& a, const std::string& raw) {
  const std::optional<int64_t> cached = getLatCacheLocked(a, raw);
  if (cached && *cached < 0) return true;
  auto it = a.latMs.find(raw);
  if (it == a.latMs.end() || it->second >= 0) return false;
  // A link without a face key is never cached, and cannot be dialled either.
  return cached.has_value() || latencyFaceKeyRaw(raw).empty();
}

void pruneDeadFromFilteredLocked(app::App& a) {
  app::Sub* s = a.state.activeSub();
  if (!s || s->Filtered.empty()) return;
  std::vector<std::string> survivors;
  for (const auto& raw : s->Filtered)
    if (!isDeadLinkLocked(a, raw)) survivors.push_back(raw);
  if (survivors.size() == s->Filtered.size()) return;
  const bool activeSurvives = heldBy(survivors, base::trim(s->ActiveRaw));
  s->Filtered = survivors;
  if (!activeSurvives && !survivors.empty()) s->ActiveRaw = survivors.front();
}

void prunePoolByProtoLocked(app::App& a) {
  app::Sub* s = a.state.activeSub();
  if (!s || s->Nodes.empty()) return;
  const bool udp = a.state.allowUdp(), tcp = a.state.allowTcp();
  std::vector<std::string> pool = filterRawsByProto(s->Filtered, udp, tcp);
  if (pool.empty()) pool = poolFromFeedRaws(s->Nodes, udp, tcp, kPoolSize);
  if (pool.empty()) return;
  s->Filtered = pool;
  const std::string active = base::trim(s->ActiveRaw);
  if (!heldBy(pool, active)) s->ActiveRaw = preferStableAmong(pool, active);
}

void markFaceDeadLocked(app::App& a, const std::string& raw) {
  if (raw.empty()) return;
  a.latMs[raw] = -1;
  putLatCacheLocked(a, raw, -1);
  pruneDeadFromFilteredLocked(a);
}

void maybeRefreshWorkingPoolTCP(app::App& a) {
  const base::BootTime now = a.clock->bootNow();
  base::BootTime last = a.lastPoolRefresh.load();
  if (now - last < kPoolRefreshEveryMs) return;
  if (!a.lastPoolRefresh.compare_exchange_strong(last, now)) return;
  std::vector<std::string> pool;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub()) pool = s->workingNodes();
  }
  if (pool.empty()) return;
  // In the engine's group, so that the App's end waits for it rather than leaving it the App.
  a.engineTasks.start([&a, pool](std::stop_token) {
    // measureLatencies has written the cache already; latMs is this caller's to merge.
    const auto measured = measureLatencies(a, pool);
    std::lock_guard lock(a.mu);
    for (const auto& [raw, ms] : measured) a.latMs[raw] = ms;
    pruneDeadFromFilteredLocked(a);
    // The loop calls this only while the tunnel is up; a tunnel that fell meanwhile reconnects to
    // the fastest link of the pool that is stored now.
    if (!a.alive.load() && a.state.PreferFastest.value_or(false)) {
      if (app::Sub* s = a.state.activeSub()) {
        const deskopt::LatencyTable lat(a.latMs.begin(), a.latMs.end());
        const std::string pick = deskopt::PickFastestRaw(s->workingNodes(), lat);
        if (!pick.empty() && !s->ID.empty()) s->ActiveRaw = pick;
      }
    }
    (void)a.saveErr();  // a failed save shows on the status line itself
  });
}

}  // namespace tolvo::engine
