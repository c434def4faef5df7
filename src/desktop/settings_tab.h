// The settings tab: mode and routing, the system proxy, the TUN rights, the option switches, the
// diagnostics and the update, about and quit buttons.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

struct Desktop;

struct SettingsTab {
  std::shared_ptr<toolkit::Select> mode, routing;
  std::shared_ptr<toolkit::Check> sysproxy;
  std::shared_ptr<toolkit::Text> tunLabel;
  std::shared_ptr<toolkit::Button> tunRights;
  // Each option box with its member of the state record and of /api/options.
  std::vector<std::pair<std::string, std::shared_ptr<toolkit::Check>>> options;
  std::shared_ptr<toolkit::Text> diagnostics;
  std::shared_ptr<toolkit::Button> update, about, quit;
  toolkit::WidgetPtr root;
};

std::shared_ptr<SettingsTab> buildSettingsTab(Desktop& d);
// Step 8 of the refresh, with suppress set by the caller; the main tab's routing select too.
void refreshSettingsTab(Desktop& d);
// Whether the update poll may stop at this status line.
bool isUpdateStopStatus(std::string_view status);

}  // namespace tolvo::desktop
