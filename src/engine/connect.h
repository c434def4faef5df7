// Bringing the tunnel core up and down: the one connect entry, the stops, and the bound on a
// core's exit.
#pragma once

#include <cstdint>
#include <memory>

#include "app/app.h"
#include "base/error.h"
#include "base/process.h"
#include "base/task.h"

namespace tolvo::engine {

inline constexpr const char* kNotWanted = "отключено";

// Brings the tunnel up as the state says, switches it to another link or restarts it with new
// options; the only way a core is started. Callers come through requestConnect, which sets the
// wish and the marks first. Takes connectMu, then mu for short sections.
base::Status connectNow(app::App& a);

// The error of a connect that gave up because the tunnel is no longer wanted.
base::Error notWantedError();

// Whether a connect's error says that it gave up because the tunnel is no longer wanted.
bool cutShort(const base::Error& err);

// Clears the wish to be connected and cuts the connect in flight: it gives up at its next step,
// its waits ending at once, even when a newer connect wishes the tunnel again. Expects mu held.
void cutConnectLocked(app::App& a);

// The tunnel's part of every way out of the process: clears the wish, makes the connect in flight
// and every later one give up, stops the core and the probe cores, and switches the system proxy
// off last. Takes mu and proxyMu itself.
void endTunnel(app::App& a);

// Stops the running core, if any, and clears what describes it; the status is left alone. The
// caller holds mu. Always succeeds.
base::Status stopLocked(app::App& a);

// stopLocked under mu, for the roads out of the process.
base::Status stopLockedSafe(app::App& a);

// Waits for done up to limitMs; when the limit passes first, kills the process through its handle
// and waits up to graceMs more. Without done the process is killed at once. true when it has exited.
bool waitProcessExit(const base::ProcessRef& proc, base::OneShot* done, int64_t limitMs, int64_t graceMs);

// Makes a started process the running core: its handle, a new exit signal and generation, the
// flags of a running tunnel, and its watcher, which alone reaps it. Expects mu held. Gives the
// core's generation.
uint64_t adoptCoreLocked(app::App& a, base::Child child);

}  // namespace tolvo::engine
