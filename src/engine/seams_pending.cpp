// Entry points whose engine parts are being built on their own branches; each branch replaces its
// part of this file. Until then they refuse plainly, so no caller mistakes them for working.
#include "engine/active_refresh.h"

namespace tolvo::engine {

namespace {
base::Error notBuilt() {
  return base::Error("функция ещё не собрана");
}
}  // namespace

// active-subscription refresh
base::Status refreshActiveOpts(app::App&, bool, bool) {
  return notBuilt();
}

}  // namespace tolvo::engine
