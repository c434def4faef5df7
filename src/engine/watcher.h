// The core watcher: one task per started core that reaps it and, when its exit was not asked for,
// brings the tunnel back with a growing delay, moves to another server after repeated exits, and
// backs off during a crash storm.
#pragma once

#include <cstdint>
#include <memory>

#include "app/app.h"
#include "base/process.h"
#include "base/task.h"

namespace tolvo::engine {

// The wait before the n-th reconnect of a crash series (n from 1): the first delay, then 2, 4, 8 …
// delay units, capped.
int64_t restartDelayMs(const app::EngineTimings& t, int n);

// Starts the watcher of the core child, which has the exit signal done and the generation gen.
// The watcher is the only reaper of the core; it raises done once the process has been reaped.
// It runs as one of a.engineTasks, so an App's end kills the core and ends the watcher.
void watchCore(app::App& a, base::Child child, std::shared_ptr<base::OneShot> done, uint64_t gen);

}  // namespace tolvo::engine
