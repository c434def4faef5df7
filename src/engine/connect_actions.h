// The window's connect actions: the power button and game mode, each with its own choice of link
// and mode before the connect.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// What the power button asks for: a filter run, or else a quick fastest choice, before the connect.
struct WindowConnect {
  bool filter = false;
  bool fastest = true;
};

// Connects in TUN mode, the user's fresh start. A failed choice of link only shows on the status
// line; the connect goes on with the link already chosen.
base::Status connectFromWindow(app::App& a, const WindowConnect& ask);

struct GameModeOutcome {
  // A disconnect came in between: the action answers as disconnected.
  bool disconnected = false;
  // Set when neither TUN nor the proxy fall-back connected: the TUN connect's error.
  std::optional<base::Error> refused;
  bool reconnected = false;
  std::string mode = "tun";
  std::string status;
  std::optional<base::Error> filterError;
};

// TUN mode, everything through the tunnel, the fastest link: filters without cutting the tunnel,
// reconnects only when something changed, and falls back to proxy mode when TUN will not come up.
GameModeOutcome enterGameMode(app::App& a);

}  // namespace tolvo::engine
