// Pasting that works where the toolkit's clipboard comes up empty: the entry's paste and the
// window's paste button also look at the system's clipboard readers.
#pragma once

#include <memory>
#include <string>

#include "toolkit/app.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

// A clipboard held in memory: carries a chosen text into the entry's ordinary paste.
class MemClipboard final : public toolkit::Clipboard {
 public:
  explicit MemClipboard(std::string text = {}) : text_(std::move(text)) {}
  std::string content() override { return text_; }
  void setContent(std::string text) override { text_ = std::move(text); }

 private:
  std::string text_;
};

// A multi-line entry whose paste takes, trimmed, the first text found: the one the paste carries,
// the application's clipboard, the system's readers.
std::shared_ptr<toolkit::Entry> newPasteAwareEntry();

// The application's clipboard, the window's, then the system's readers; trimmed, or empty.
std::string readAppClipboard(toolkit::Window* window);

// The system's readers, run by one caller at a time in the process: a caller that comes while a
// run is under way waits for that run and takes its answer.
std::string readOSClipboardShared();

}  // namespace tolvo::desktop
