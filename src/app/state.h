// The persisted settings of the client and the records inside them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvo::app {

struct Sub {
  std::string ID;
  std::string URL;
  std::string Label;
  std::vector<std::string> Nodes;
  std::vector<std::string> Filtered;  // the working pool
  std::string ActiveRaw;
  int64_t ExpireAt = 0;
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;

  // The filtered links still present in Nodes, in their order; else all of Nodes.
  std::vector<std::string> workingNodes() const;

  bool operator==(const Sub&) const = default;
};

struct LatCacheEntry {
  int64_t ms = 0;
  int64_t at = 0;             // Unix ms, as stored
  base::BootTime measuredAt;  // the same moment when measured in this run; never once loaded
};

struct State {
  std::vector<Sub> Subs;
  bool SubsNil = true;  // no list at all: written as null rather than []
  std::string ActiveID;
  bool SysProxy = false;
  std::optional<bool> BypassRu;
  std::optional<bool> AutoRefresh;
  std::optional<bool> PreferFastest;
  std::optional<bool> AutoUpdate;
  std::optional<bool> AutoStart;
  std::string Mode;
  std::string RoutingProfile;
  bool AutoConnect = false;
  bool ResumeAfterOTA = false;
  int64_t ExpireAt = 0;
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<bool> AccountEnabled;
  std::string BlockReason;
  int64_t DaysLeft = 0;
  double UsedGb = 0;
  double TrafficGb = 0;
  int64_t DevicesUsed = 0;
  int64_t IpLimit = 0;
  std::string CabinetURL;
  std::string AccountName;
  std::string AccountPlan;
  std::string AccountPlanID;
  bool AccountAdmin = false;
  bool AccountTrial = false;
  std::optional<bool> AutoFailover;
  std::optional<bool> TlsFragment;
  std::optional<bool> AllowUdp;
  std::optional<bool> AllowTcp;
  std::optional<bool> ConfirmDisconnect;
  std::string ExpiryNoticeKind;
  int64_t ExpiryNoticeExpire = 0;
  std::vector<std::string> SubMirrors;
  std::string LastGoodSubURL;
  std::string TolvoPublicID;
  std::string TolvoAccess;
  std::string TolvoRefresh;
  std::vector<std::string> ControlOrigins;
  std::string LastGoodControlOrigin;
  std::map<std::string, LatCacheEntry> LatCache;

  // Every State comes from loadState, which sets each option; these read them.
  bool bypassRu() const { return BypassRu.value_or(false); }
  bool autoRefresh() const { return AutoRefresh.value_or(true); }
  bool preferFastest() const { return PreferFastest.value_or(true); }
  bool autoUpdate() const { return AutoUpdate.value_or(true); }
  bool autoStart() const { return AutoStart.value_or(false); }
  bool accountEnabled() const { return AccountEnabled.value_or(true); }
  bool autoFailover() const { return AutoFailover.value_or(true); }
  bool tlsFragment() const { return TlsFragment.value_or(true); }
  bool allowUdp() const { return AllowUdp.value_or(true); }
  bool allowTcp() const { return AllowTcp.value_or(true); }
  bool confirmDisconnect() const { return ConfirmDisconnect.value_or(false); }

  // The first subscription whose ID is ActiveID, else the first one; null when there is none.
  Sub* activeSub();
  const Sub* activeSub() const;
};

base::Json subToJson(const Sub& s);
base::Json stateToJson(const State& s);
// Decodes the state JSON; an error when it is not JSON or a value has the wrong type.
base::Result<State> stateFromJson(std::string_view text);
// The file form: two-space indented, HTML characters escaped.
std::string stateFileText(const State& s);

// Defaults of a state that could not be read.
State defaultState();

// Fills absent options and repairs values, as loading does. autostartExists is whether the
// autostart entry is on disk now.
void normalizeState(State& s, bool autostartExists);

// true when state.json.enc or state.json exists in the folder.
bool stateOnDisk(const std::string& dir);

struct LoadedState {
  State state;
  bool writable = false;  // saving is safe
};

// Never fails: an unreadable state gives the defaults with saving blocked.
LoadedState loadState(const std::string& dir);

// The state on disk without writing anything (readStateJSON); an error when a stored state cannot
// be read, NotFound when there is none.
base::Result<State> peekState(const std::string& dir);

}  // namespace tolvo::app
