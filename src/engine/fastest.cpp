/*
 * Chooses and stores the fastest link of a subscription. ensureFastestWorking reads the active
 * subscription under mu; with a working pool it runs pickFastestAmong with markDead, otherwise it
 * hands over to selectFilteredFastest. pickFastestAmong ranks links by a fresh latency round and
 * web-probes the best few in turn until one answers, else falls back to deskopt::PickFastestRaw
 * over that round's times. The winner becomes ActiveRaw with PreferFastest set, and the state is
 * saved.
 */
#include "engine/fastest.h"

#include <algorithm>
#include <mutex>

#include "base/status_texts.h"
#include "desktop/deskopt/deskopt.h"
#include "engine/filter.h"
#include "engine/filter_actions.h"
#include "engine/latency.h"
#include "engine/pool_upkeep.h"
#include "engine/probe.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

constexpr int64_t kUnmeasuredMs = 9999;
constexpr size_t kProbedAtConnect = 2;  // a web probe costs a probe core each
constexpr size_t kProbedOnNetworkChange = 6;

// The choice among links, stored in the subscription subID (the one active when the caller began).
// true when a web probe confirmed it.
base::Result<bool> pickFastestAmong(app::App& a, const std::string& subID,
                                    const std::vector<std::string>& links, bool markDead) {
  if (links.empty()) return base::Error("Нет ключей");
  const std::string host = webProbeHost(a);
  a.setStatus(markDead ? base::kStatusChoosingFastest : base::kStatusFastestVia + host + "…");

  const auto measured = measureLatencies(a, links);
  std::vector<std::string> base;
  {
    std::lock_guard lock(a.mu);
    for (const auto& [raw, ms] : measured) a.latMs[raw] = ms;
    pruneDeadFromFilteredLocked(a);
    if (const app::Sub* s = subByIDLocked(a, subID)) base = s->workingNodes();
  }
  // A gone subscription or an emptied pool falls back to the links passed in.
  if (base.empty()) base = links;

  auto measuredMs = [&](const std::string& raw) -> std::optional<int64_t> {
    auto it = measured.find(raw);
    if (it == measured.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> candidates;
  for (const auto& raw : base) {
    const auto ms = measuredMs(raw);
    // Links whose fresh or cached time is negative are left out; if that leaves none, all of base
    // stays in so a choice is still made.
    if (ms && *ms < 0) continue;
    if (auto cached = getLatCache(a, raw); cached && *cached < 0) continue;
    candidates.push_back(raw);
  }
  if (candidates.empty()) candidates = base;

  std::vector<std::string> ranked = candidates;
  // Example: A 120 ms, C 80 ms and B with no time rank C, A, B, with B counting as 9999;
  // stable_sort keeps pool order for equal times.
  auto rankMs = [&](const std::string& raw) {
    const auto ms = measuredMs(raw);
    return ms && *ms >= 0 ? *ms : kUnmeasuredMs;
  };
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](const std::string& x, const std::string& y) { return rankMs(x) < rankMs(y); });

  std::string choice;
  int64_t choiceMs = -1;
  bool confirmed = false;
  // With markDead at most 2 links are web-probed, else up to 6; an unparseable link still uses up
  // one of these tries.
  const size_t limit = std::min(ranked.size(), markDead ? kProbedAtConnect : kProbedOnNetworkChange);
  for (size_t i = 0; i < limit && !confirmed; ++i) {
    const std::string& raw = ranked[i];
    auto node = links::parseEndpoint(raw);
    if (!node) continue;
    const int64_t ms = youtubeProbeMs(a, *node);
    // The lock is taken only after the probe, so mu is not held during a web probe.
    std::lock_guard lock(a.mu);
    a.latMs[raw] = ms;
    putLatCacheLocked(a, raw, ms);
    if (ms >= 0) {
      choice = raw;
      choiceMs = ms;
      confirmed = true;
    } else if (markDead && !links::isSidecarRaw(raw)) {
      markFaceDeadLocked(a, raw);
    }
  }
  // No probe answered: PickFastestRaw over the candidates with the first round's times, else the
  // first candidate; the shown time is the first round's, -1 if it had none.
  if (!confirmed) {
    const deskopt::LatencyTable times(measured.begin(), measured.end());
    choice = deskopt::PickFastestRaw(candidates, times);
    if (choice.empty()) choice = candidates.front();
    choiceMs = measuredMs(choice).value_or(-1);
  }

  std::lock_guard lock(a.mu);
  // PreferFastest is set even for an unconfirmed pick; ActiveRaw changes only if the subscription
  // still exists.
  a.state.PreferFastest = true;
  if (app::Sub* s = subByIDLocked(a, subID)) s->ActiveRaw = choice;
  a.status = choiceMs < 0 ? base::kStatusFastKey
                          : base::kStatusFastestMs + std::to_string(choiceMs) + " мс · " + host;
  (void)a.saveErr();  // a failed save shows on the status line itself
  return confirmed;
}

}  // namespace

base::Status ensureFastestWorking(app::App& a) {
  std::string subID;
  bool hadPool = false, up = false;
  std::vector<std::string> links;
  {
    std::lock_guard lock(a.mu);
    up = a.alive.load();
    if (app::Sub* s = a.state.activeSub()) {
      subID = s->ID;
      // Taken before pruning, so a pool that pruning thins still takes the quick path.
      hadPool = !s->Filtered.empty();
      pruneDeadFromFilteredLocked(a);
      links = s->workingNodes();
    }
  }
  if (links.empty()) return base::Error(kNoKeys);
  bool confirmed = false;
  if (hadPool) {
    auto picked = pickFastestAmong(a, subID, links, true);
    if (!picked) return picked.error();
    confirmed = *picked;
  } else {
    // Without a pool the full filter runs, told to keep the tunnel exactly when it is up.
    auto picked = selectFilteredFastest(a, up);
    if (!picked) return picked.error();
    confirmed = picked->confirmed;
  }
  // The best guess is stored all the same, so a connect can still try it.
  if (!confirmed) return base::Error("ни один ключ не открыл " + webProbeHost(a));
  return {};
}

base::Status pickFastestAmongOpts(app::App& a, const std::vector<std::string>& links, bool markDead) {
  std::string subID;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub()) subID = s->ID;
  }
  auto picked = pickFastestAmong(a, subID, links, markDead);
  if (!picked) return picked.error();
  return {};
}

}  // namespace tolvo::engine
