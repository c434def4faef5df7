// Following the physical network: after a confirmed change of the machine's usable addresses the
// fastest link is chosen again and the tunnel restarted.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "host/underlay.h"

namespace tolvo::engine {

using UnderlayReader = std::function<std::string()>;

// What the underlay watch carries from round to round.
struct UnderlayWatch {
  std::string accepted;          // the identity taken as the network now; empty: none yet
  base::BootTime lastReconnect;  // the last network-change reconnect
  bool confirming = false;       // a changed identity waits for its second reading
};

// One round; gives how long to wait before the next. A change is read twice, 3 s apart, before it
// counts; a confirmed change reconnects at most every 45 s and not within 45 s of a connect.
int64_t underlayRound(app::App& a, UnderlayWatch& w, const UnderlayReader& identity);

// Rounds every 8 s of a.clock until stop is requested.
void underlayWatchLoop(app::App& a, std::stop_token stop,
                       const UnderlayReader& identity = host::underlayIdentity);

}  // namespace tolvo::engine
