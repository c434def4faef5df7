// Ends the desktop peers that tests start (Xvfb, openbox, the bus, the tray host, dunst).
#pragma once

#include <signal.h>

#include "base/process.h"

namespace tolvo::testkit {

// SIGTERM first, so the peer removes its sockets, locks and bus names; SIGKILL if it is still
// there after 5 s.
inline void endPeer(base::Child& c) {
  c.signal(SIGTERM);
  if (!c.wait(5000)) c.kill();
}

}  // namespace tolvo::testkit
