// The working-key filter: which links of a feed work right now, probed through probe cores within
// a fixed budget, sidecars first and then the VLESS links. One filter runs at a time per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

using LatencyResults = std::map<std::string, int64_t>;

inline constexpr size_t kFilterSidecarsTested = 5;
inline constexpr size_t kFilterSidecarsKept = 3;
inline constexpr size_t kFilterVlessProbed = 8;
inline constexpr size_t kFilterBatch = 3;
inline constexpr size_t kFilterVlessKept = 6;
inline constexpr int kFilterPhantomTries = 3;

// 1 while a filter runs; the proxy watchdog skips its check meanwhile.
std::atomic<int32_t>& filterRunning();

// The process's one filter slot, held until destroyed.
class FilterClaim {
 public:
  // Nothing when a filter already runs.
  static std::optional<FilterClaim> take();
  FilterClaim(FilterClaim&& o) noexcept : held_(o.held_) { o.held_ = false; }
  FilterClaim(const FilterClaim&) = delete;
  FilterClaim& operator=(const FilterClaim&) = delete;
  FilterClaim& operator=(FilterClaim&&) = delete;
  ~FilterClaim();

 private:
  FilterClaim() = default;
  bool held_ = true;
};

inline constexpr const char* kFilterBusy = "фильтр уже выполняется";

struct FilterRun {
  std::vector<std::string> kept;
  LatencyResults results;  // every time measured in this run, -1 for a failure
  bool fallback = false;   // nothing passed its probes: kept is a best guess from the feed
};

// Probes the feed and gives the links to keep: at most 3 sidecars and 6 VLESS links that opened the
// web-probe page, with the feed's phantom bundles first. stopFirst: a live tunnel is stopped first.
// claim: a slot the caller holds already; without one the filter takes it, or fails at once.
base::Result<FilterRun> filterNodesViaYoutube(app::App& a, const std::vector<std::string>& feed,
                                              bool stopFirst, const FilterClaim* claim = nullptr);

// The kept list with the feed's phantom bundles first. probe: an unmatched bundle's layers are
// web-probed (up to 3, one after another) while the deadline (on a.clock) allows; every
// bundle that parses and has layers is kept either way.
std::vector<std::string> attachPhantomsAfterFilter(app::App& a, const std::vector<std::string>& kept,
                                                   const std::vector<std::string>& feed, bool allowUdp,
                                                   bool allowTcp, base::BootTime deadline,
                                                   LatencyResults& results, bool probe);

// Up to n non-sidecar links to keep when nothing passed: those with a time, fastest first, else
// the feed's first ones.
std::vector<std::string> softFallbackVless(const std::vector<std::string>& feed,
                                           const LatencyResults& results, size_t n);

// The trimmed host is a name, not an IPv4 or IPv6 literal.
bool isDomainFace(std::string_view host);

// The host of the web-probe page, as the status texts name it.
std::string webProbeHost(const app::App& a);

}  // namespace tolvo::engine
