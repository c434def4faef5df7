// The real client's window beside a desktop peer that hangs: a program that holds the clipboard
// and never answers must not hold the window. Each step waits for what a click does.
#include <gtest/gtest.h>

#include "desktop/client_window.h"

namespace tolvo {
namespace {

using testkit::waitFor;

constexpr const char* kLink = "https://example.org/sub/abc";

class HungPeer : public testkit::ClientWindow {
 protected:
  uint64_t refreshes() {
    auto t = readTree();
    return t ? (*t)["refreshes"].get<uint64_t>() : 0;
  }
  int dialogs() {
    auto t = readTree();
    return t ? int((*t)["dialogs"].size()) : -1;
  }
};

TEST_F(HungPeer, AClipboardOwnerThatNeverAnswersLeavesEveryClickWorking) {
  base::Child c = start();
  ASSERT_TRUE(waitFor([&] { return treeNode("hint")["text"] == "Добавьте подписку из Telegram-бота"; },
                      std::chrono::seconds(60)))
      << home.read("client.log");
  auto owner = testkit::HungSelectionOwner::start("clipboard", kLink);
  ASSERT_TRUE(owner);

  // Every tab answers its click; each change of tab reads the clipboard again for the card.
  for (int tab : {1, 2, 3, 0}) {
    selectTab(tab);
    if (HasFatalFailure()) return;
  }
  // The polls go on, each with its card check; a read that got no answer counts as nothing there.
  const uint64_t seen = refreshes();
  EXPECT_TRUE(waitFor([&] { return refreshes() >= seen + 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(treeNode("clipboard-card")["visible"], false);

  // "Вставить" finds nothing readable and asks in its dialog.
  selectTab(2);
  tap("sub-paste", [&] { return !treeNode("paste-dialog-entry").is_null(); });
  tap("dialog-dismiss", [&] { return dialogs() == 0; });

  // Ctrl+V in the entry pastes nothing, and the next click still lands.
  tap("sub-entry", [&] { return treeNode("sub-entry")["focused"] == true; });
  xdo({"key", "--clearmodifiers", "ctrl+v"});
  selectTab(3);
  EXPECT_EQ(treeNode("sub-entry")["text"], "");

  // Once a program that answers takes the clipboard, the card sees its link.
  ASSERT_TRUE(testkit::ownSelection("clipboard", kLink));
  selectTab(0);
  EXPECT_TRUE(
      waitFor([&] { return treeNode("clipboard-card")["visible"] == true; }, std::chrono::seconds(30)));

  c.signal(SIGTERM);
  EXPECT_TRUE(c.wait(20'000));
}

}  // namespace
}  // namespace tolvo
