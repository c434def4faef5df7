// App: the one controller of the process. It holds state, locks and atomics; behaviour lives in the
// subsystems as free functions that take App&.
//
// The lock rule:
// - Order: connectMu, then mu, then one leaf lock (failoverTriedMu, phantomLayerMu, proxyMu or
//   probeCoresMu). xrayCrashMu and softRecoverMu are taken only while no other lock is held. Debug
//   builds abort on a wrong order.
// - Under mu only short copies and updates. Nothing that can wait (a password prompt, a download, a
//   fetch, a program with a long time-out, a sleep) runs while it is held: copy what is needed,
//   release, do the work, take the lock again to store the outcome. The one exception is the
//   foreign-VPN takeover inside the connect's preflight, which the connect's own order runs under
//   mu (a prompt may stay open meanwhile).
// - connectMu serialises whole connects, their waits included (a fetch, a download, the TUN rights'
//   prompt, the confirmation), and the stops that must come after them. So nothing that has to
//   answer at once waits for it: a disconnect stops under mu alone and takes connectMu afterwards,
//   in a task of its own.
// - Functions ending in Locked expect mu held and never take it; setPhantomLayerLocked and
//   clearPhantomTriedLocked take phantomLayerMu themselves, with or without mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/engine_settings.h"
#include "app/state.h"
#include "app/sticky_memory.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "base/ranked_mutex.h"
#include "base/status_texts.h"
#include "base/task.h"
#include "links/core_provision.h"

namespace tolvo::app {

// Ranks of App's locks, in the order they are taken.
enum LockRank : int {
  kConnectRank = 10,
  kAppRank = 20,
  kLeafRank = 30,  // failoverTriedMu, phantomLayerMu, proxyMu, probeCoresMu
};

struct App {
  base::RankedMutex mu{kAppRank, "mu"};
  base::RankedMutex connectMu{kConnectRank, "connectMu"};

  State state;                                     // mu
  std::optional<base::ProcessRef> proc;            // mu: the running tunnel core (its watcher owns it)
  std::shared_ptr<base::OneShot> procDone;         // mu: raised when the core has exited and been reaped
  std::string dir;                                 // set before any task starts
  std::string status = base::kStatusDisconnected;  // mu
  std::string connectedRaw;                        // mu
  // mu: what the running core was started with, so a connect can tell whether it must restart it.
  std::string coreStartedWith;
  // The number of the last core started (written under mu): a watcher that finds it moved on knows
  // that a newer core, and a newer session, exists, and leaves their state alone.
  std::atomic<uint64_t> coreGen{0};

  std::atomic<bool> alive{false};
  std::atomic<bool> wantConnected{false};
  // Connect actions between setting wantConnected and the end of their connectNow; the health loop
  // leaves the tunnel alone meanwhile, so it never restarts the old link under a connect in flight.
  std::atomic<int32_t> connectsPending{0};
  // Stopped by every disconnect: a connect in flight holds the token of its start and gives up at
  // its next step, its waits ending at once, whatever is wished afterwards. mu. The way out stops
  // it for good (connectsEnded), so that no connect starts a core after it.
  std::stop_source connectCut;
  bool connectsEnded = false;  // mu
  // The system proxy is switched on for a connect, and off on the way out, under this lock, so
  // that the way out switches it off last.
  base::RankedMutex proxyMu{kLeafRank, "proxyMu"};
  std::atomic<bool> stickActiveRaw{false};
  std::atomic<bool> forceRestartTunnel{false};
  std::atomic<bool> refresh{false};

  std::map<std::string, int64_t> latMs;  // mu

  base::RankedMutex failoverTriedMu{kLeafRank, "failoverTriedMu"};
  std::map<std::string, bool> failoverTriedKind;  // failoverTriedMu

  // The engine's stamps are boot-clock times (base::BootTime; default: never), so that a step of the
  // wall clock moves no window. Only connectedAt is a Unix time: the window shows it.
  std::atomic<int32_t> failoverAttempts{0};
  std::atomic<int32_t> faceSoftFails{0};
  std::atomic<int32_t> faceSwitchCount{0};
  std::atomic<int64_t> connectedAt{0};            // Unix ms, as the state view shows it
  std::atomic<base::BootTime> connectedAtBoot{};  // the same moment, for the windows that count from it
  std::atomic<base::BootTime> lastFaceRecover{};
  std::atomic<base::BootTime> lastFaceSwitch{};
  std::atomic<base::BootTime> lastReconnectAt{};
  std::atomic<base::BootTime> stormPauseUntil{};
  std::atomic<bool> recovering{false};
  std::atomic<int64_t> lastTrafficSum{0};
  std::atomic<base::BootTime> lastTrafficAt{};

  base::RankedMutex xrayCrashMu{base::RankedMutex::kAlone, "xrayCrashMu"};
  std::vector<base::BootTime> xrayCrashAt;  // xrayCrashMu
  base::RankedMutex softRecoverMu{base::RankedMutex::kAlone, "softRecoverMu"};
  std::vector<base::BootTime> softRecoverAt;  // softRecoverMu

  std::atomic<bool> tunFallbackDone{false};
  std::atomic<bool> diskWritable{false};
  std::atomic<base::BootTime> lastPoolRefresh{};

  // The probe cores running now, each with its configuration file (which holds the server's
  // secrets): the way out ends them and closes the set, so that no probe starts after it.
  struct ProbeCore {
    base::ProcessRef process;
    std::string configPath;
  };
  base::RankedMutex probeCoresMu{kLeafRank, "probeCoresMu"};
  std::map<uint64_t, ProbeCore> probeCores;  // probeCoresMu
  uint64_t lastProbeCore = 0;                // probeCoresMu
  bool probeCoresEnded = false;              // probeCoresMu

  base::RankedMutex phantomLayerMu{kLeafRank, "phantomLayerMu"};
  std::map<std::string, std::string> phantomLayer;            // phantomLayerMu
  std::map<std::string, std::set<std::string>> phantomTried;  // phantomLayerMu

  base::Clock* clock = &base::systemClock();  // every time read and sleep of the engine
  // The sticky choice and switch hold-off of the failover pickers; follows clock.
  StickyMemory sticky{&clock};
  EngineTimings timings;      // set before any task starts
  ProbeTargets probeTargets;  // set before any task starts
  // How the pinned core is installed: its verified download and capability grant come from
  // layers above this one, so the entry point fills them in.
  links::CoreProvisioning coreProvisioning;  // set before any task starts

  void setStatus(std::string text);
  std::string currentStatus();
  // Saves the whole state; expects mu held (or no task started yet).
  base::Status saveErr();
  base::Status recoverWritableDisk(const std::string& reason);

  // The engine's tasks of their own (core watchers and what a connect starts). Declared last, so
  // that an App's end stops them and waits for them while everything they use still exists.
  base::TaskGroup engineTasks;
};

// The error's text shortened for the status line: its first line, else at most 80 bytes and "…".
std::string shortErr(const base::Error& err);

// A new subscription id: Unix nanoseconds in decimal.
std::string newID();

}  // namespace tolvo::app
