/*
 * Measures how fast share links answer and keeps the results in the persisted state's cache, keyed
 * by server face rather than by whole link. measureLatencies spreads the links over worker
 * threads, each taking the next index from a shared counter, then writes all results under mu in
 * one pass. Each get and put comes in two forms, one that expects mu held and one that takes it.
 * Reads go through isFresh, so a stale entry reads as absent, and bestFromLatCache,
 * hydrateLatMsFromCache and isFaceDeadCachedLocked all build on that.
 */
#include "engine/latency.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "engine/probe.h"
#include "engine/tcp_ping.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

// An entry of this run ages on the boot clock, so a step of the wall clock changes nothing. One
// loaded from disk has only its Unix stamp; a stamp far ahead of now was written before the clock
// was set back, and would otherwise stay fresh for as long as the step.
bool isFresh(app::App& a, const app::LatCacheEntry& e) {
  // An entry with a boot stamp ages by boot time: measured at boot 10 000 ms and read at 40 000
  // ms, it is fresh while latFreshMs is at least 30 000.
  if (!e.measuredAt.isNever()) return a.clock->bootNow() - e.measuredAt <= a.timings.latFreshMs;
  const int64_t age = a.clock->unixMs() - e.at;
  // It is fresh only within latFreshMs in either direction: with latFreshMs 60 000, a stamp 90 000
  // ms ahead gives age -90 000 and fails the last test. A zero or negative stamp is never fresh.
  return e.at > 0 && age <= a.timings.latFreshMs && -age <= a.timings.latFreshMs;
}

// A link that does not parse gives -1. Sidecar links go through tunnelSmokeMs, and all others get
// a TCP ping to host:port within the ping budget.
int64_t measureOne(app::App& a, const std::string& raw) {
  auto n = links::parseEndpoint(raw);
  if (!n) return -1;
  if (links::isSidecarRaw(raw)) return tunnelSmokeMs(a, *n);
  return tcpPing(n->Host, n->Port, a.timings.tcpPingBudgetMs, a.timings.tcpPingMinPlainDialMs);
}

}  // namespace

// A missing type becomes tcp and a missing security becomes reality. For example, host " Ex.ORG "
// on port 443 with neither parameter gives "ex.org|443|tcp|reality".
std::string latencyFaceKeyRaw(std::string_view raw) {
  auto n = links::parseEndpoint(raw);
  if (!n) return {};
  std::string type = base::toLower(n->param("type"));
  std::string security = base::toLower(n->param("security"));
  return base::toLower(base::trim(n->Host)) + "|" + std::to_string(n->Port) + "|" +
         (type.empty() ? "tcp" : type) + "|" + (security.empty() ? "reality" : security);
}

std::map<std::string, int64_t> measureLatencies(app::App& a, const std::vector<std::string>& links,
                                                std::optional<base::BootTime> deadline) {
  std::map<std::string, int64_t> out;
  if (links.empty()) return out;

  // A fixed pool takes the links in order; results are kept in the order they finish, so that of a
  // link given twice the value that came last stays.
  std::mutex doneMu;
  // Pairs of link index and result, appended by the workers as they finish, which is why doneMu
  // guards this list.
  std::vector<std::pair<size_t, int64_t>> done;
  done.reserve(links.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each worker claims the next unclaimed index, so no index is measured twice. A worker's loop
    // ends once the counter has passed the last link.
    for (size_t i; (i = next.fetch_add(1)) < links.size();) {
      // Once the deadline has passed, a worker stops. Indices that no worker claimed get no
      // result.
      if (deadline && a.clock->bootNow() >= *deadline) return;
      int64_t ms = -1;
      // An exception from measuring is recorded as -1 instead of leaving the thread, where an
      // uncaught exception would end the whole process.
      try {
        ms = measureOne(a, links[i]);
      } catch (const std::exception&) {
        ms = -1;
      }
      std::lock_guard lock(doneMu);
      done.emplace_back(i, ms);
    }
  };
  // The thread count lies between 1 and the number of links. For example, 3 links with
  // measureWorkers 8 give 3 threads, and measureWorkers 0 gives 1.
  const size_t workers = std::min(links.size(), static_cast<size_t>(std::max(1, a.timings.measureWorkers)));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers still measure every link
    }
  }
  // If no thread could be started, the calling thread does all of the work itself.
  if (pool.empty()) work();
  for (auto& t : pool) t.join();

  // Duplicate links collapse into one key, so the result that finished later overwrites the
  // earlier one.
  for (const auto& [i, ms] : done) out[links[i]] = ms;
  std::lock_guard lock(a.mu);
  // Every result, -1 included, goes into the cache under this single lock.
  for (const auto& [raw, ms] : out) putLatCacheLocked(a, raw, ms);
  return out;
}

void putLatCacheLocked(app::App& a, std::string_view raw, int64_t ms) {
  const std::string key = latencyFaceKeyRaw(raw);
  if (key.empty()) return;
  // Both clocks are stored. The Unix stamp is what an entry loaded from disk is judged by, and the
  // boot stamp is used within this run.
  a.state.LatCache[key] = app::LatCacheEntry{ms, a.clock->unixMs(), a.clock->bootNow()};
}

void putLatCache(app::App& a, std::string_view raw, int64_t ms) {
  std::lock_guard lock(a.mu);
  putLatCacheLocked(a, raw, ms);
}

std::optional<int64_t> getLatCacheLocked(app::App& a, std::string_view raw) {
  const std::string key = latencyFaceKeyRaw(raw);
  if (key.empty()) return std::nullopt;
  auto it = a.state.LatCache.find(key);
  // A stale entry reads like a missing one but is left in the map.
  if (it == a.state.LatCache.end() || !isFresh(a, it->second)) return std::nullopt;
  return it->second.ms;
}

std::optional<int64_t> getLatCache(app::App& a, std::string_view raw) {
  std::lock_guard lock(a.mu);
  return getLatCacheLocked(a, raw);
}

void clearSidecarLatCacheLocked(app::App& a, const std::vector<std::string>& links) {
  // Only the sidecar links in the list lose their entries; every other link keeps its entry.
  if (a.state.LatCache.empty() || links.empty()) return;
  for (const auto& raw : links) {
    if (!links::isSidecarRaw(raw)) continue;
    const std::string key = latencyFaceKeyRaw(raw);
    if (!key.empty()) a.state.LatCache.erase(key);
  }
}

std::optional<CachedBest> bestFromLatCache(app::App& a, const std::vector<std::string>& links) {
  if (links.empty()) return std::nullopt;
  size_t hits = 0;
  std::optional<CachedBest> best;
  for (const auto& raw : links) {
    // getLatCache takes mu separately for each link, so the cache may change between two links.
    auto ms = getLatCache(a, raw);
    if (!ms) continue;
    ++hits;
    // Dead (negative) entries count as hits but never win. On a tie, the earlier link stays.
    if (*ms >= 0 && (!best || *ms < best->ms)) best = CachedBest{raw, *ms};
  }
  // The threshold is half of the links rounded up: with 5 links, 3 fresh hits are needed. When
  // every hit is dead, best stays empty even though the threshold is met.
  if (hits < (links.size() + 1) / 2) return std::nullopt;
  return best;
}

void hydrateLatMsFromCache(app::App& a) {
  std::lock_guard lock(a.mu);
  const app::Sub* sub = a.state.activeSub();
  if (!sub) return;
  for (const auto& raw : sub->workingNodes()) {
    const std::string key = latencyFaceKeyRaw(raw);
    if (key.empty()) continue;
    auto it = a.state.LatCache.find(key);
    // Only fresh hits are written into latMs. Links without a fresh entry keep whatever latMs
    // already held for them.
    if (it != a.state.LatCache.end() && isFresh(a, it->second)) a.latMs[raw] = it->second.ms;
  }
}

bool isFaceDeadCachedLocked(app::App& a, std::string_view raw) {
  // A missing or stale entry does not count as dead; only a fresh negative value does.
  auto ms = getLatCacheLocked(a, raw);
  return ms && *ms < 0;
}

}  // namespace tolvo::engine
