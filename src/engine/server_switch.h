// Moving a failing VLESS link to another server: the gate that the core watcher and the recovery
// ladder share, and the pick behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/pick_types.h"

namespace tolvo::engine {

inline constexpr int kMaxFaceSwitches = 3;

// auto_failover on, more than one link in the pool, fewer than three switches since the last reset
// and none within the last minute (none yet counts as long ago).
bool faceSwitchGateOpen(app::App& a, bool autoFailover, size_t poolSize);

struct ServerPick {
  PickedLink pick;                // empty raw when nothing qualified
  std::string subID;              // the active subscription the pick was made in
  std::vector<std::string> pool;  // its working links, read after the current link was marked dead
};

// Gives up on current: marks it dead, forgets that its face kind was tried on its host, then picks
// the next link of the active subscription's pool by timing and smoke test, recording the kinds it
// switches to and marking the links that fail their smoke test dead. Takes mu only for short reads
// and marks; the pick itself runs without a lock.
ServerPick pickNextServer(app::App& a, const std::string& current);

// Sets active_raw of every subscription with that id. Expects mu held.
void setActiveRawOfSubLocked(app::App& a, const std::string& subID, const std::string& raw);

// Counts a switch of link or layer for the gate above.
void countFaceSwitch(app::App& a);

// Makes raw the active link of subscription subID, saves, shows status and counts the switch; the
// next connect keeps raw. With gen, the status is left to a newer core's session once one started.
void adoptSwitchedLink(app::App& a, const std::string& subID, const std::string& raw,
                       const std::string& status, std::optional<uint64_t> gen = std::nullopt);

}  // namespace tolvo::engine
