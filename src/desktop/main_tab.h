// The main tab: routing choice, status box, account summary, the power button, traffic and node.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

struct Desktop;

// The options of both routing selects.
inline constexpr const char* kRouteAll = "всё через VPN";
inline constexpr const char* kRouteBypass = "РФ напрямую · вне VPN";

struct MainTab {
  std::shared_ptr<toolkit::Select> routing;
  std::shared_ptr<toolkit::Rectangle> statusBox;
  std::shared_ptr<toolkit::Circle> statusDot;
  std::shared_ptr<toolkit::RichText> statusText;
  std::shared_ptr<toolkit::Text> hint;
  std::shared_ptr<toolkit::Text> plan, expiry, devices, accountTraffic;
  std::shared_ptr<toolkit::ProgressBar> quota;
  std::shared_ptr<toolkit::Circle> powerCircle;
  std::shared_ptr<toolkit::Button> power;
  std::shared_ptr<toolkit::Text> traffic, node;
  std::shared_ptr<toolkit::Button> games;
  // Where the clipboard card goes once it is built; hidden with the card.
  std::shared_ptr<toolkit::Box> clipboardSlot;
  toolkit::WidgetPtr root;
};

std::shared_ptr<toolkit::Text> sectionTitle(std::string text);
std::shared_ptr<MainTab> buildMainTab(Desktop& d);

void setStatusText(Desktop& d, const std::string& text, const std::string& colorName);
void paintStatus(Desktop& d);
// Refresh steps of the tab: the power button, the hint and node lines, the account lines, the
// traffic line; and the routing select (with suppress set by the caller).
void refreshMainTab(Desktop& d);
void refreshMainRouting(Desktop& d);
// The handler of both routing selects.
void onRoutingChanged(Desktop& d, const std::string& choice);

// The game-mode notice from the reply's members.
std::string gamesNotice(const base::Json& members);

}  // namespace tolvo::desktop
