// The subscriptions tab (the link entry, paste, add, file import, refresh and the list) and the
// clipboard card that the main tab shows while the clipboard holds something like a link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolkit/layout.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

struct Desktop;

struct SubsTab {
  std::shared_ptr<toolkit::Entry> entry;
  std::shared_ptr<toolkit::Button> paste, add, file, refresh;
  std::shared_ptr<toolkit::Box> list;
  std::shared_ptr<toolkit::Card> card;
  std::shared_ptr<toolkit::Button> cardAdd;
  toolkit::WidgetPtr root;
  // The card's last reading of the clipboard, and the count of clipboard changes it belongs to.
  std::optional<uint64_t> readAt;
  std::string lastRead;
  bool reading = false;
  // "Вставить" is reading the clipboard.
  bool pasting = false;
};

// Builds the tab and puts the clipboard card into its place on the main tab.
std::shared_ptr<SubsTab> buildSubsTab(Desktop& d);
void refreshSubsList(Desktop& d);
// Shows the card when the clipboard holds what looks like a link. The reading waits off the UI
// thread, and a clipboard that has not changed since the last reading is not read again.
void checkClipboardCard(Desktop& d);
void showCard(Desktop& d, bool on);
bool looksLikeSubscriptionLink(std::string_view text);
// The clipboard's text as readAppClipboard gives it, handed to done on the UI thread.
void readClipboardText(Desktop& d, std::function<void(std::string)> done);
// An empty text takes the clipboard's.
void addSubscription(Desktop& d, const std::string& text);
void showActionError(Desktop& d, const base::Error& err);
// At most the first 256 KiB of a regular file (a FIFO or a device would block the window).
base::Result<std::string> readImportFile(const std::string& path);

inline constexpr size_t kImportLimit = 262'144;

}  // namespace tolvo::desktop
