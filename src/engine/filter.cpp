/*
 * Decides which links of a feed work now. FilterRunner::run may stop the live tunnel, makes sure
 * the xray core exists, reads which protocols are allowed and sets one deadline for every later
 * step. The UDP phase smoke-tests sidecars in parallel and web-probes those that pass; the TCP
 * phase times the other non-phantom links, ranks the parseable VLESS ones and web-probes them in
 * small parallel batches through probeAll. Survivors are merged and phantom bundles attached; when
 * nothing passed, a best guess comes back flagged as fallback. The filterRunning flag, held
 * through FilterClaim, lets one filter run at a time.
 */
#include "engine/filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/status_texts.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/connect.h"
#include "engine/latency.h"
#include "engine/pool_rules.h"
#include "engine/probe.h"
#include "host/system_proxy.h"
#include "links/core_provision.h"
#include "links/endpoint_keys.h"
#include "links/phantom.h"
#include "links/share_link.h"

namespace tolvo::engine {
namespace {

constexpr int64_t kUnmeasuredTcpMs = 9999;
constexpr int64_t kFailedLast = int64_t{1} << 30;  // a failed time sorts after every real one

struct ProbeTarget {
  std::string raw;
  links::Node node;
};

// Runs probe(i) for every i at once, each on a thread of its own, and hands the results to
// onResult on this thread in the order they arrive. The queue has room for every result, so no
// probe waits for the caller.
void probeAll(size_t n, const std::function<int64_t(size_t)>& probe,
              const std::function<void(size_t, int64_t)>& onResult) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<size_t, int64_t>> done;
  // A probe that throws a std::exception counts as -1, so each index still pushes exactly one
  // result and the wait loop can count to n.
  auto run = [&](size_t i) {
    int64_t ms = -1;
    try {
      ms = probe(i);
    } catch (const std::exception&) {
      ms = -1;
    }
    {
      std::lock_guard lock(mu);
      done.emplace_back(i, ms);
    }
    cv.notify_one();
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to spare: this probe runs here, the group still completes
    }
  }
  for (size_t got = 0; got < n; ++got) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !done.empty(); });
    const auto [i, ms] = done.front();
    done.pop_front();
    // The lock is dropped before onResult, so probes finishing meanwhile are not held up.
    lock.unlock();
    onResult(i, ms);
  }
  for (auto& t : threads) t.join();
}

// A result of this run: into the table and, for the window, into latMs.
void record(app::App& a, LatencyResults& results, const std::string& raw, int64_t ms) {
  // results is written without a lock: it is only reached from the caller's thread, through
  // onResult or directly.
  results[raw] = ms;
  std::lock_guard lock(a.mu);
  a.latMs[raw] = ms;
}

int64_t sortMs(const LatencyResults& results, const std::string& raw) {
  auto it = results.find(raw);
  // A missing or negative time sorts as 1<<30: for 80, -1 and none the order is 80, then the other
  // two in their old order.
  return it == results.end() || it->second < 0 ? kFailedLast : it->second;
}

void sortByResults(std::vector<std::string>& links, const LatencyResults& results) {
  std::stable_sort(links.begin(), links.end(), [&](const std::string& x, const std::string& y) {
    return sortMs(results, x) < sortMs(results, y);
  });
}

std::string progress(int done, size_t of) {
  return std::to_string(done) + "/" + std::to_string(of) + "…";
}

struct Scored {
  std::string raw;
  links::Node node;
  int64_t tcpMs;
  int rank;
};

// Domain faces first: they survive an address change of the server. CDN fronts on bare addresses
// last.
int vlessRank(const links::Node& n) {
  if (isDomainFace(n.Host)) return 0;
  return base::toLower(n.Name).find("cdn") != std::string::npos ? 2 : 1;
}

class FilterRunner {
 public:
  FilterRunner(app::App& a, const std::vector<std::string>& feed)
      : a_(a), feed_(feed), host_(webProbeHost(a)) {}

  base::Result<FilterRun> run(bool stopFirst) {
    // Only a live tunnel is stopped; connectMu is locked before mu, then the system proxy goes off
    // and the filter waits filterStopPauseMs before probing.
    if (stopFirst && a_.alive.load()) {
      {
        std::lock_guard connect(a_.connectMu);
        std::lock_guard lock(a_.mu);
        (void)stopLocked(a_);  // stopping cannot fail
      }
      host::switchSystemProxyOff();
      a_.clock->sleepFor(a_.timings.filterStopPauseMs);
    }
    if (auto st = links::ensureXray(a_.dir, a_.coreProvisioning); !st)
      return base::Error::wrap("xray", st.error());
    {
      std::lock_guard lock(a_.mu);
      // Read once under mu; the run keeps these even if the settings change meanwhile.
      udp_ = a_.state.allowUdp();
      tcp_ = a_.state.allowTcp();
    }
    // One deadline for both phases and the phantom probes, so time spent on UDP is taken from the
    // TCP phase.
    deadline_ = a_.clock->bootNow() + a_.timings.filterBudgetMs;

    std::vector<std::string> udpKept, tcpKept;
    if (udp_) udpKept = udpPhase();
    if (tcp_) tcpKept = tcpPhase();

    const std::vector<std::string> kept =
        withSidecarRaws(tcpKept, feed_, kPoolSize, udp_ ? udpKept : std::vector<std::string>{});
    if (!kept.empty()) {
      auto withPhantoms = attachPhantomsAfterFilter(a_, kept, feed_, udp_, tcp_, deadline_, results_, true);
      return FilterRun{std::move(withPhantoms), std::move(results_), false};
    }

    std::vector<std::string> guess;
    // The guess draws on this run's TCP times only when TCP is allowed.
    if (tcp_) guess = softFallbackVless(feed_, results_, kPoolSize);
    guess = withSidecarRaws(
        guess, feed_, kPoolSize,
        udp_ ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    if (!guess.empty())
      guess = attachPhantomsAfterFilter(a_, guess, feed_, udp_, tcp_, deadline_, results_, false);
    else
      guess = poolFromFeedRaws(feed_, udp_, tcp_, kPoolSize);
    if (!guess.empty()) {
      a_.setStatus(base::kStatusFilterFailed + host_ + " недоступен — оставил " +
                   std::to_string(guess.size()) + " ключ(ей) из подписки");
      return FilterRun{std::move(guess), std::move(results_), true};
    }
    const std::string tested = std::to_string(testedCount());
    a_.setStatus(base::kStatusNoWorkingKeys + tested + " проверено)");
    return base::Error("ни один ключ не открыл " + host_ + " (" + tested + " проверено)");
  }

 private:
  bool deadlinePassed() const { return a_.clock->bootNow() >= deadline_; }

  std::vector<std::string> udpPhase() {
    std::vector<std::string> sidecars;
    for (const auto& raw : feed_)
      if (links::isSidecarRaw(raw)) sidecars.push_back(raw);
    sidecars = sidecarProbeOrder(sidecars);
    // Sidecars are put in sidecarProbeOrder and cut to the first 5.
    if (sidecars.size() > kFilterSidecarsTested) sidecars.resize(kFilterSidecarsTested);

    std::vector<ProbeTarget> tested;
    for (const auto& raw : sidecars) {
      auto n = links::parseEndpoint(raw);
      if (n)
        tested.push_back({raw, std::move(n.value())});
      else
        results_[raw] = -1;
    }
    std::vector<std::string> kept;
    // With nothing to probe or the deadline gone, no sidecar is kept.
    if (tested.empty() || deadlinePassed()) return kept;

    LatencyResults smoke;
    int got = 0;
    a_.setStatus(base::kStatusFilterUdpPing + progress(0, tested.size()));
    probeAll(
        tested.size(), [&](size_t i) { return tunnelSmokeMs(a_, tested[i].node); },
        [&](size_t i, int64_t ms) {
          smoke[tested[i].raw] = ms;
          record(a_, results_, tested[i].raw, ms);
          a_.setStatus(base::kStatusFilterUdpPing + progress(++got, tested.size()));
        });

    std::vector<ProbeTarget> passed;
    for (const auto& t : tested)
      if (smoke[t.raw] >= 0) passed.push_back(t);
    std::stable_sort(passed.begin(), passed.end(),
                     [&](const ProbeTarget& x, const ProbeTarget& y) { return smoke[x.raw] < smoke[y.raw]; });
    if (passed.empty() || deadlinePassed()) return kept;

    got = 0;
    a_.setStatus(base::kStatusFilterUdp + host_ + " " + progress(0, passed.size()));
    probeAll(
        passed.size(), [&](size_t i) { return youtubeProbeMs(a_, passed[i].node); },
        [&](size_t i, int64_t ms) {
          record(a_, results_, passed[i].raw, ms);
          // record replaces the smoke time in results_ with the web-probe time, so the sort below
          // ranks by the page: a 300 ms smoke and a 90 ms page leave 90.
          if (ms >= 0) kept.push_back(passed[i].raw);
          a_.setStatus(base::kStatusFilterUdp + host_ + " " + progress(++got, passed.size()));
        });
    sortByResults(kept, results_);
    if (kept.size() > kFilterSidecarsKept) kept.resize(kFilterSidecarsKept);
    return kept;
  }

  std::vector<std::string> tcpPhase() {
    std::vector<std::string> candidates;
    for (const auto& raw : feed_)
      if (!links::isSidecarRaw(raw) && !links::isPhantomURI(raw)) candidates.push_back(raw);
    a_.setStatus(base::kStatusFilterTcp + progress(0, candidates.size()));

    // The best guess needs these times however late the phase starts, so pings go on past the
    // budget, but start for only one ping time-out more: a long feed of hanging servers would
    // otherwise hold the filter (and the window waiting for it) for its length times that time-out.
    // A link left unmeasured gets no time and no dead mark: nothing is known of it.
    const base::BootTime pingsUntil = std::max(deadline_, a_.clock->bootNow()) + a_.timings.tcpPingBudgetMs;
    const auto measured = measureLatencies(a_, candidates, pingsUntil);
    {
      std::lock_guard lock(a_.mu);
      for (const auto& [raw, ms] : measured) {
        results_[raw] = ms;
        a_.latMs[raw] = ms;
      }
    }

    std::vector<Scored> scored;
    for (const auto& raw : candidates) {
      auto n = links::parseVless(raw);
      auto it = measured.find(raw);
      // Only links that parse as VLESS and answered the ping are scored here.
      if (n && it != measured.end() && it->second >= 0)
        scored.push_back({raw, *n, it->second, vlessRank(*n)});
    }
    // If no VLESS link answered, each parseable one is scored at 9999 ms with rank 0 or 1, without
    // the CDN tier.
    if (scored.empty()) {
      for (const auto& raw : candidates)
        if (auto n = links::parseVless(raw))
          scored.push_back({raw, *n, kUnmeasuredTcpMs, isDomainFace(n->Host) ? 0 : 1});
    }
    // Rank comes before time: a domain face at 300 ms goes ahead of an address at 50 ms.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
      return std::pair(x.rank, x.tcpMs) < std::pair(y.rank, y.tcpMs);
    });
    std::vector<ProbeTarget> probed;
    std::set<std::string> dials;
    for (auto& s : scored) {
      if (probed.size() >= kFilterVlessProbed) break;
      // Links with the same dial key are probed once, the better-ranked one; at most 8 distinct
      // ones are probed.
      if (dials.insert(links::dialKey(s.node)).second) probed.push_back({s.raw, std::move(s.node)});
    }

    std::vector<std::string> kept;
    // Example: 8 probed links run as batches of 3, 3 and 2; a new batch starts only while fewer
    // than 6 are kept and the deadline has not passed, but a started batch finishes.
    for (size_t from = 0; from < probed.size(); from += kFilterBatch) {
      if (kept.size() >= kFilterVlessKept || deadlinePassed()) break;
      const size_t to = std::min(from + kFilterBatch, probed.size());
      a_.setStatus(base::kStatusFilterStep + host_ + " " + std::to_string(from + 1) + "–" +
                   std::to_string(to) + "/" + std::to_string(probed.size()) + "…");
      probeAll(
          to - from, [&](size_t i) { return youtubeProbeMs(a_, probed[from + i].node); },
          [&](size_t i, int64_t ms) {
            const std::string& raw = probed[from + i].raw;
            record(a_, results_, raw, ms);
            if (ms >= 0 && std::find(kept.begin(), kept.end(), raw) == kept.end()) kept.push_back(raw);
          });
    }
    sortByResults(kept, results_);
    // A last batch can overshoot, e.g. 5 kept plus 3 passing gives 8, cut back to the 6 fastest.
    if (kept.size() > kFilterVlessKept) kept.resize(kFilterVlessKept);
    return kept;
  }

  // Every link of an allowed protocol counts, probed or not.
  size_t testedCount() const {
    // Example: 2 sidecars, 3 VLESS links and 1 phantom with UDP off count 4.
    size_t n = 0;
    for (const auto& raw : feed_) {
      if (links::isPhantomURI(raw))
        n += udp_ || tcp_;
      else if (links::isSidecarRaw(raw))
        n += udp_;
      else
        n += tcp_;
    }
    return n;
  }

  app::App& a_;
  const std::vector<std::string> feed_;
  const std::string host_;
  // Overwritten from the state in run before any phase reads them.
  bool udp_ = true, tcp_ = true;
  base::BootTime deadline_;
  LatencyResults results_;
};

}  // namespace

std::atomic<int32_t>& filterRunning() {
  // A function-local static, so every caller in the process shares one flag.
  static std::atomic<int32_t> flag{0};
  return flag;
}

std::optional<FilterClaim> FilterClaim::take() {
  int32_t idle = 0;
  // Swaps 0 for 1 in one step, so of two concurrent takers only one succeeds.
  if (!filterRunning().compare_exchange_strong(idle, 1)) return std::nullopt;
  return FilterClaim();
}

FilterClaim::~FilterClaim() {
  // A moved-from claim has held_ false, so only the last holder resets the flag.
  if (held_) filterRunning() = 0;
}

base::Result<FilterRun> filterNodesViaYoutube(app::App& a, const std::vector<std::string>& feed,
                                              bool stopFirst, const FilterClaim* claim) {
  // With a caller's claim none is taken here; otherwise this call's own claim frees the slot when
  // it returns.
  std::optional<FilterClaim> own = claim ? std::nullopt : FilterClaim::take();
  if (!claim && !own) return base::Error(kFilterBusy, base::ErrorKind::Busy);
  return FilterRunner(a, feed).run(stopFirst);
}

std::vector<std::string> attachPhantomsAfterFilter(app::App& a, const std::vector<std::string>& kept,
                                                   const std::vector<std::string>& feed, bool allowUdp,
                                                   bool allowTcp, base::BootTime deadline,
                                                   LatencyResults& results, bool probe) {
  const std::vector<std::string> phantoms = feedPhantomRaws(feed, allowUdp, allowTcp);
  if (phantoms.empty()) return kept;
  auto passed = [&] { return a.clock->bootNow() >= deadline; };
  std::vector<std::string> added;
  for (const auto& raw : phantoms) {
    auto parsed = links::parsePhantom(raw);
    if (!parsed || parsed->bundle.URIs.empty()) continue;
    // A bundle is probed only when it matches nothing kept, probing is asked for and the deadline
    // has not passed.
    if (!phantomMatchesKept(raw, kept) && probe && !passed()) {
      std::set<std::string> tried;
      // Each try picks a layer not yet tried and stops at the first success; results keeps the
      // last try's time, so -1, -1, 120 leaves 120.
      for (int t = 0; t < kFilterPhantomTries; ++t) {
        auto dial = links::pickPhantomDial(raw, "", &tried, allowUdp, allowTcp);
        if (!dial) break;
        a.setStatus(base::kStatusFilterPhantom + dial->layer + "…");
        const int64_t ms = youtubeProbeMs(a, dial->node);
        record(a, results, raw, ms);
        if (ms >= 0) break;
        tried.insert(dial->layer);
        if (passed()) break;
      }
    }
    added.push_back(raw);
  }
  return mergePhantomsIntoKept(kept, added);
}

std::vector<std::string> softFallbackVless(const std::vector<std::string>& feed,
                                           const LatencyResults& results, size_t n) {
  std::vector<std::pair<std::string, int64_t>> timed;
  for (const auto& raw : feed) {
    if (links::isSidecarRaw(raw)) continue;
    auto it = results.find(raw);
    if (it != results.end() && it->second >= 0) timed.emplace_back(raw, it->second);
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<std::string> out;
  auto take = [&](const std::string& raw) {
    if (out.size() < n && std::find(out.begin(), out.end(), raw) == out.end()) out.push_back(raw);
  };
  for (const auto& [raw, ms] : timed) take(raw);
  // Only when no link had a time: the first n non-sidecar links in feed order.
  if (out.empty())
    for (const auto& raw : feed)
      if (!links::isSidecarRaw(raw)) take(raw);
  return out;
}

bool isDomainFace(std::string_view host) {
  const std::string h = base::trim(host);
  if (h.empty()) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) != 1 && ::inet_pton(AF_INET6, h.c_str(), buf) != 1;
}

std::string webProbeHost(const app::App& a) {
  auto u = base::parseURL(a.probeTargets.webProbeURL);
  // If the URL does not parse, the whole string stands as the host.
  return u ? u->hostname : a.probeTargets.webProbeURL;
}

}  // namespace tolvo::engine
