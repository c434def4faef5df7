// The settings switches: options stored together, the autostart entry, and the reconnect that a
// change of the running tunnel's options needs.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::engine {

// Each option present is changed; an absent one stays as stored.
struct OptionChanges {
  std::optional<bool> bypassRu, autoRefresh, preferFastest, autoUpdate, autoStart, autoConnect, autoFailover,
      tlsFragment, allowUdp, allowTcp, confirmDisconnect;
  std::optional<std::string> mode, routingProfile;
};

struct OptionsOutcome {
  // The changes were refused as a whole: nothing was applied.
  std::optional<std::string> refusal;
  // The other options were applied and saved, but the autostart entry did not change.
  std::optional<base::Error> autostartError;
};

// Applies and saves the changes, then restarts the tunnel when one of its options changed (a
// connect without the wish only stops what runs).
OptionsOutcome applyOptionChanges(app::App& a, const OptionChanges& c);

}  // namespace tolvo::engine
