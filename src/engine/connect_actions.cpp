#include "engine/connect_actions.h"

#include <mutex>

#include "base/status_texts.h"
#include "base/text.h"
#include "engine/connect.h"
#include "engine/connect_pending.h"
#include "engine/connect_request.h"
#include "engine/fastest.h"
#include "engine/filter_actions.h"
#include "host/system_proxy.h"
#include "links/endpoint_keys.h"
#include "links/share_link.h"

namespace tolvo::engine {

namespace {

constexpr const char* kGameProfile = "proxy-all";

// Game mode's options, stored; what the reconnect decision needs is read on the way.
struct GameView {
  std::string activeRaw, connectedRaw;
  bool up = false;
};

GameView storeGameOptions(app::App& a) {
  GameView v;
  std::lock_guard lock(a.mu);
  a.state.Mode = "tun";
  a.state.RoutingProfile = kGameProfile;
  a.state.SysProxy = false;
  (void)a.saveErr();  // a failed save shows on the status line itself
  if (const app::Sub* s = a.state.activeSub()) v.activeRaw = s->ActiveRaw;
  v.up = a.alive.load();
  v.connectedRaw = a.connectedRaw;
  return v;
}

bool gameNeedsReconnect(const GameView& v, const std::string& oldMode, const std::string& oldProfile) {
  if (!v.up || oldMode != "tun" || oldProfile != kGameProfile) return true;
  const std::string trimmed = base::trim(v.activeRaw);
  return !trimmed.empty() && !links::sameTunnelEndpoint(trimmed, v.connectedRaw);
}

void showGameKept(app::App& a, const GameView& v) {
  std::string name;
  if (auto n = links::parseEndpoint(v.activeRaw.empty() ? v.connectedRaw : v.activeRaw)) name = n->Name;
  a.setStatus(base::kStatusGameKept + (name.empty() ? std::string("текущий ключ") : name) +
              base::kStatusGameKeptTail);
}

// When TUN fails for a reason of its own, the connect again in proxy mode.
void fallBackToProxy(app::App& a, const base::Error& tunError, GameModeOutcome& out) {
  {
    std::lock_guard lock(a.mu);
    a.state.Mode = "proxy";
    a.state.SysProxy = true;
    a.status = base::kStatusGameTunToProxy;
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  if (auto second = requestConnect(a, {.stick = true}); !second) {
    if (cutShort(second.error()))
      out.disconnected = true;
    else
      out.refused = tunError;
    return;
  }
  out.mode = "proxy";
}

// The power button's work before its connect; a failed choice only shows on the status line.
void prepareWindowConnect(app::App& a, const WindowConnect& ask) {
  {
    std::lock_guard lock(a.mu);
    // A connect from the window always uses TUN mode.
    if (a.state.Mode != "tun") {
      a.state.Mode = "tun";
      (void)a.saveErr();  // a failed save shows on the status line itself
    }
  }
  if (ask.filter) {
    if (auto st = selectFilteredFastestOpts(a, a.alive.load()); !st)
      a.setStatus(base::kStatusFilterFailed + app::shortErr(st.error()) + base::kStatusConnectingAnyway);
  } else if (ask.fastest) {
    if (auto st = ensureFastestWorking(a); !st)
      a.setStatus(base::kStatusFastestFailed + app::shortErr(st.error()) + base::kStatusConnectingAnyway);
  }
}

struct GamePrep {
  bool connect = false, wishGone = false;
};

// Game mode's work before its connect: the filter without cutting the tunnel, the options, and the
// decision whether anything changed that a reconnect must carry.
GamePrep prepareGame(app::App& a, GameModeOutcome& out) {
  GamePrep p;
  std::string oldMode, oldProfile;
  {
    std::lock_guard lock(a.mu);
    oldMode = a.state.Mode;
    oldProfile = a.state.RoutingProfile;
    a.state.PreferFastest = true;
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  a.setStatus(base::kStatusGameFiltering);
  if (auto f = selectFilteredFastestOpts(a, true); !f) {
    out.filterError = f.error();
    a.setStatus(base::kStatusGameFilterFailed + app::shortErr(f.error()));
  }
  const GameView v = storeGameOptions(a);
  host::switchSystemProxyOff();
  out.reconnected = gameNeedsReconnect(v, oldMode, oldProfile);
  p.wishGone = !a.wantConnected.load();
  if (p.wishGone) return p;
  if (!out.reconnected) showGameKept(a, v);
  p.connect = out.reconnected;
  return p;
}

}  // namespace

base::Status connectFromWindow(app::App& a, const WindowConnect& ask) {
  return requestConnect(a, {.want = true, .freshStart = true, .stick = true, .prepare = [&] {
                              prepareWindowConnect(a, ask);
                              return true;
                            }});
}

GameModeOutcome enterGameMode(app::App& a) {
  GameModeOutcome out;
  // Held across the fall-back too: the health loop leaves the tunnel to this action until it ends.
  PendingConnect pending(a);
  GamePrep prep;
  auto first = requestConnect(a, {.want = true, .freshStart = true, .stick = true, .prepare = [&] {
                                    prep = prepareGame(a, out);
                                    return prep.connect;
                                  }});
  if (prep.wishGone) {
    out.disconnected = true;
  } else if (prep.connect && first) {
    std::lock_guard lock(a.mu);
    out.mode = a.state.Mode;
  } else if (prep.connect) {
    // A disconnect ended the connect: TUN did not fail, so proxy mode is no fall-back.
    if (endedByDisconnect(a, first))
      out.disconnected = true;
    else
      fallBackToProxy(a, first.error(), out);
  }
  if (out.disconnected) out.reconnected = false;
  out.status = a.currentStatus();
  return out;
}

}  // namespace tolvo::engine
