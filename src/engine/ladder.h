// The recovery ladder: what the face-watch loop does when the tunnel stopped carrying traffic.
#pragma once

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// One run of the ladder, ending with connectNow, whose result it gives. Its rung is the number of
// runs since the last reset: a phantom bundle is reconnected twice and then moves to its next
// layer; a VLESS link moves to another server through the shared gate from the second run on; a
// Hy2/AWG link is reconnected three times and then replaced. In TUN mode the dead core is stopped
// before other servers are measured, so that the measurements do not run into the dead tunnel.
base::Status recoverAfterFaceFail(app::App& a);

}  // namespace tolvo::engine
