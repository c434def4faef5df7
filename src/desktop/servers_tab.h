// The servers tab: the working links of the active subscription with transport and latency, and
// the buttons that time them, pick the fastest, choose one, or choose and connect.
#pragma once

#include <memory>

#include "desktop/client.h"
#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

struct Desktop;

struct ServersTab {
  std::shared_ptr<toolkit::Text> count;
  std::shared_ptr<toolkit::Button> ping, fastest;
  std::shared_ptr<toolkit::Box> list;
  toolkit::WidgetPtr root;
};

std::shared_ptr<ServersTab> buildServersTab(Desktop& d);
// The server count and the list, rebuilt from the copy.
void refreshServersTab(Desktop& d);
// The short transport label of a node: "VLESS · Vision", "XHTTP · CDN", "WS · TLS"...
std::string protocolLabel(const UiNode& n);

}  // namespace tolvo::desktop
