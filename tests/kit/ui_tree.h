// Lookups in the toolkit's widget tree dump, for window tests that drive a real window.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace tolvo::testkit {

// The first widget named name anywhere under j, or null.
const base::Json* findNode(const base::Json& j, const std::string& name);
// Whether any widget under j has a text that contains text (a dialog's message among them).
bool holdsText(const base::Json& j, const std::string& text);
// The first visible X window titled exactly title (xdotool's id), or empty; with a wait, asks again
// until one shows or the wait is over (a search can miss a window while others come and go).
std::string visibleWindowId(const std::string& title = "TOLVO-VPN",
                            std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// Runs xdotool with args on the current display.
base::Status xdotool(std::vector<std::string> args);
// Closes window wid as a user does, with Alt+F4 through the window manager. Activating a window
// that the manager has not taken over yet fails, so activation is asked again until it holds.
base::Status closeWithAltF4(const std::string& wid);
// Hands text to an X selection ("clipboard", "primary") through the real xclip, and waits until
// the selection serves it.
bool ownSelection(const std::string& selection, const std::string& text);

// An owner of an X selection that never answers: the real xclip, stopped once it has served the
// text, as a hung program holding the clipboard is. Continued and ended with the object.
class HungSelectionOwner {
 public:
  // Nothing when xclip could not take the selection.
  static std::unique_ptr<HungSelectionOwner> start(const std::string& selection, const std::string& text);
  ~HungSelectionOwner();
  HungSelectionOwner(const HungSelectionOwner&) = delete;
  HungSelectionOwner& operator=(const HungSelectionOwner&) = delete;

 private:
  explicit HungSelectionOwner(base::Child c) : child_(std::move(c)) {}
  base::Child child_;
};

}  // namespace tolvo::testkit
