/*
 * Decides whether a failing link may be swapped for another server, and carries the swap out.
 * faceSwitchGateOpen reads the switch count and time that countFaceSwitch writes, and
 * adoptSwitchedLink records the new active link under mu before counting it. pickNextServer takes
 * mu only in short sections and runs the timing and smoke pick unlocked, with hooks that reach
 * back into the failover bookkeeping.
 */
#include "engine/server_switch.h"

#include <mutex>
#include <vector>

#include "engine/app_hooks.h"
#include "engine/connect_request.h"
#include "engine/failover_pick.h"
#include "engine/failover_tried.h"
#include "engine/pool_upkeep.h"
#include "links/face_kind.h"
#include "links/share_link.h"

namespace tolvo::engine {

bool faceSwitchGateOpen(app::App& a, bool autoFailover, size_t poolSize) {
  // With kMaxFaceSwitches at 3, a fourth switch is refused until resetRecoverCounters zeroes
  // faceSwitchCount.
  if (!autoFailover || poolSize <= 1 || a.faceSwitchCount.load() >= kMaxFaceSwitches) return false;
  // With faceSwitchGapMs at 60000, a switch counted at 10 s keeps the gate shut until 70 s.
  return a.clock->bootNow() - a.lastFaceSwitch.load() >= a.timings.faceSwitchGapMs;
}

void setActiveRawOfSubLocked(app::App& a, const std::string& subID, const std::string& raw) {
  // No early exit: every record with that id is set, so duplicates agree.
  for (auto& s : a.state.Subs)
    if (s.ID == subID) s.ActiveRaw = raw;
}

void countFaceSwitch(app::App& a) {
  a.faceSwitchCount.fetch_add(1);
  a.lastFaceSwitch = a.clock->bootNow();
}

void adoptSwitchedLink(app::App& a, const std::string& subID, const std::string& raw,
                       const std::string& status, std::optional<uint64_t> gen) {
  {
    std::lock_guard lock(a.mu);
    setActiveRawOfSubLocked(a, subID, raw);
    (void)a.saveErr();  // a failed save sets the status line itself
    // The status is written only when no gen was given or that generation's core is still the
    // current one.
    if (!gen || a.coreGen.load() == *gen) a.status = status;
  }
  // Counted after mu is released.
  countFaceSwitch(a);
  markConnectIntent(a, {.stick = true});
}

ServerPick pickNextServer(app::App& a, const std::string& current) {
  // An empty current marks nothing dead.
  if (!current.empty()) {
    std::lock_guard lock(a.mu);
    markFaceDeadLocked(a, current);
  }
  // Its own face becomes a candidate again once the other faces of its host had their turn.
  if (auto n = links::parseVless(current))
    markFailoverKindTried(a, n->Host, links::faceKindName(links::faceKindOfNode(*n)), false);

  ServerPick out;
  {
    std::lock_guard lock(a.mu);
    // Without an active subscription, pool and subID stay empty and the pick gets an empty pool.
    if (const app::Sub* s = a.state.activeSub()) {
      out.pool = s->workingNodes();
      out.subID = s->ID;
    }
  }
  FailoverHooks hooks;
  hooks.smoke = smokeWith(a);
  hooks.tried = kindsTriedOf(a);
  hooks.onSwitch = [&a](const std::string& host, const std::string& kind) {
    markFailoverKindTried(a, host, kind, true);
  };
  hooks.onSmokeFail = [&a](const std::string& raw) {
    std::lock_guard lock(a.mu);
    // Each hook that touches state takes mu itself, since the pick runs unlocked.
    markFaceDeadLocked(a, raw);
  };
  out.pick = pickFastestOrNext(a.sticky, out.pool, current, hooks);
  return out;
}

}  // namespace tolvo::engine
