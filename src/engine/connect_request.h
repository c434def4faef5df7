// The one road by which an action, a loop or the start asks the engine for the tunnel: the wish,
// the marks the next connect consumes, and the connect itself.
#pragma once

#include <functional>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// What the caller wants of the connect it asks for.
struct ConnectIntent {
  // Sets the wish to be connected. Without it the connect follows the wish as it stands, and only
  // stops what runs when there is none.
  bool want = false;
  // The user's own start: the recovery counters begin from zero. Only with want.
  bool freshStart = false;
  // The active link stays as chosen: the connect skips its fastest-link choice.
  bool stick = false;
  // The core restarts even when it already runs with the same link and options.
  bool forceRestart = false;
  // A stick mark left by an earlier request is dropped before prepare: the link is chosen anew.
  bool chooseAfresh = false;
  // Runs after the wish is set and before the marks and the connect (a choice of link, a change of
  // mode); the health loop holds off meanwhile. false: nothing is left to connect.
  std::function<bool()> prepare;
};

// Sets the wish and the marks, runs prepare and connects. A wish set here and cleared meanwhile (a
// disconnect) ends it without a connect, with the connect's own "not wanted" error.
base::Status requestConnect(app::App& a, const ConnectIntent& intent = {});

// Sets only the marks of intent, for a connect that comes after a wait (a recovery's delay): a
// connect that starts meanwhile consumes them as it would the later one.
void markConnectIntent(app::App& a, const ConnectIntent& intent);

// Whether a connect's failure came from a disconnect rather than from the connect itself.
bool endedByDisconnect(app::App& a, const base::Status& st);

}  // namespace tolvo::engine
