/*
 * Carries out a ConnectIntent in a fixed order: the wish and its pending mark, then prepare, then
 * the marks, then connectNow.
 */
#include "engine/connect_request.h"

#include <optional>

#include "engine/connect.h"
#include "engine/connect_pending.h"
#include "engine/recovery.h"

namespace tolvo::engine {

void markConnectIntent(app::App& a, const ConnectIntent& intent) {
  if (intent.stick) a.stickActiveRaw = true;
  if (intent.forceRestart) a.forceRestartTunnel = true;
}

base::Status requestConnect(app::App& a, const ConnectIntent& intent) {
  std::optional<PendingConnect> pending;
  if (intent.want) {
    // The pending mark lives until return, so the health loop holds off through prepare and the
    // connect.
    pending.emplace(a);
    if (intent.freshStart) resetRecoverCounters(a);
    a.wantConnected = true;
  }
  if (intent.chooseAfresh) a.stickActiveRaw = false;
  if (intent.prepare && !intent.prepare()) return {};
  markConnectIntent(a, intent);
  // A disconnect during prepare cleared the wish.
  if (intent.want && !a.wantConnected.load()) return notWantedError();
  return connectNow(a);
}

bool endedByDisconnect(app::App& a, const base::Status& st) {
  return !st && (cutShort(st.error()) || !a.wantConnected.load());
}

}  // namespace tolvo::engine
