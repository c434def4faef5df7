// The filter button: filter the active subscription, keep a live tunnel up, reconnect when needed.
#include <mutex>
#include <string>

#include "api/routes.h"
#include "base/status_texts.h"
#include "base/text.h"
#include "engine/connect_request.h"
#include "engine/filter.h"
#include "engine/filter_actions.h"
#include "links/endpoint_keys.h"

namespace tolvo::api {

// The body is not read.
void handleFilter(ApiContext& ctx, const Request&, Reply& res) {
  app::App& a = ctx.app;
  // Both flags are taken before filtering, because the filter can change the tunnel and the wish
  // to stay connected.
  const bool wasAlive = a.alive.load(), wasWanted = a.wantConnected.load();
  std::string current;
  size_t feedSize = 0;
  {
    std::lock_guard lock(a.mu);
    const app::Sub* s = a.state.activeSub();
    // The link in use is the connected one or, when there is none, the active subscription's
    // chosen link.
    current = base::trim(a.connectedRaw);
    if (current.empty() && s) current = base::trim(s->ActiveRaw);
    if (s) feedSize = s->Nodes.size();
  }
  // An empty or missing subscription is refused before the filter is asked to run.
  if (feedSize == 0) {
    writeRefusal(res, 400, engine::kNoKeys);
    return;
  }
  // The action sets the filter's status once it holds the slot; a game-mode re-time takes none.
  auto picked = engine::selectFilteredFastest(a, true);
  // Refused before anything changed: the running filter keeps its progress line.
  if (!picked && picked.error().kind() == base::ErrorKind::Busy) {
    writeRefusal(res, 400, picked.error().text());
    return;
  }

  size_t kept = 0;
  std::string selected;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub()) {
      // An empty Filtered list means every working node is counted as kept.
      kept = s->Filtered.empty() ? s->workingNodes().size() : s->Filtered.size();
      selected = base::trim(s->ActiveRaw);
      // The feed size is read again, because the subscription may have changed or gone while the
      // filter ran.
      feedSize = s->Nodes.size();
    } else {
      feedSize = 0;
    }
  }

  bool reconnected = false;
  // A reconnect happens only when the user wanted the tunnel both before and after the filter, so
  // a disconnect made meanwhile wins.
  if (picked && wasWanted && a.wantConnected.load()) {
    // A link that is new but has the same tunnel endpoint keeps the live tunnel. A dead tunnel is
    // always reconnected.
    const bool reconnect = !wasAlive || (!selected.empty() && selected != current &&
                                         !links::sameTunnelEndpoint(selected, current));
    if (reconnect) reconnected = engine::requestConnect(a, {.stick = true}).ok();
  }

  // For example, a feed of 40 with 31 kept gives 9 dropped. The guard keeps the unsigned
  // difference from wrapping.
  const size_t dropped = feedSize > kept ? feedSize - kept : 0;
  std::string status = base::kStatusWorking + std::to_string(kept);
  if (dropped > 0) status += " · временно не отвечают " + std::to_string(dropped);
  // On failure the counts are replaced by the failure text.
  if (!picked)
    status = base::kStatusFilterFailed + app::shortErr(picked.error());
  else if (reconnected)
    status += " · смена ключа";
  else if (wasAlive)
    status += " · VPN без обрыва";
  {
    std::lock_guard lock(a.mu);
    a.status = status;
  }
  if (!picked) {
    writeRefusal(res, 400, picked.error().text());
    return;
  }
  writeJSON(res, nlohmann::json{{"ok", true},
                                {"kept", kept},
                                {"dropped", dropped},
                                {"selected", selected},
                                {"reconnected", reconnected},
                                {"status", status}});
}

}  // namespace tolvo::api
