// Entry points whose engine parts are being built on their own branches; each branch replaces its
// part of this file. Until then they refuse plainly, so no caller mistakes them for working.
#include "engine/active_refresh.h"
#include "engine/fastest.h"
#include "engine/filter_actions.h"
#include "engine/pool_upkeep.h"

namespace tolvo::engine {

namespace {
base::Error notBuilt() {
  return base::Error("функция ещё не собрана");
}
}  // namespace

// pool upkeep
void pruneDeadFromFilteredLocked(app::App&) {}
void prunePoolByProtoLocked(app::App&) {}
void markFaceDeadLocked(app::App&, const std::string&) {}
void maybeRefreshWorkingPoolTCP(app::App&) {}

// fastest choice
base::Status ensureFastestWorking(app::App&) {
  return notBuilt();
}
base::Status pickFastestAmongOpts(app::App&, const std::vector<std::string>&, bool) {
  return notBuilt();
}

// filter actions
base::Status selectFilteredFastestOpts(app::App&, bool) {
  return notBuilt();
}
base::Result<std::vector<std::string>> applyFilteredNodes(app::App&, const std::string&,
                                                          const std::vector<std::string>&,
                                                          const std::string&) {
  return notBuilt();
}
base::Status applyWorkingPoolPick(app::App&, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const std::string&) {
  return notBuilt();
}
void applyWorkingPoolPickLat(app::App&, const std::vector<std::string>&, const std::string&,
                             const std::string&, const std::optional<LatencyResults>&, const std::string&,
                             bool) {}

// active-subscription refresh
base::Status refreshActiveOpts(app::App&, bool, bool) {
  return notBuilt();
}
// Waits for its stop and does nothing, so that the start-up can run it in its place.
void autoRefreshLoop(app::App& a, std::stop_token stop) {
  while (a.clock->sleepFor(kAutoRefreshEveryMs, stop)) {
  }
}

}  // namespace tolvo::engine
