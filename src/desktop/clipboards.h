// Pasting that works where the toolkit's clipboard comes up empty: the entry's paste and the
// window's paste button also look at the system's clipboard readers. Every read waits off the UI
// thread, which only gets the answer, so a clipboard owner that never answers holds no click.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "toolkit/app.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {

// A clipboard held in memory: carries a chosen text into the entry's ordinary paste.
class MemClipboard final : public toolkit::Clipboard {
 public:
  explicit MemClipboard(std::string text = {}) : text_(std::move(text)) {}
  void content(std::function<void(std::string)> done) override { done(text_); }
  void setContent(std::string text) override { text_ = std::move(text); }

 private:
  std::string text_;
};

// A multi-line entry whose paste takes, trimmed, the first text found: the one the paste carries
// (the application's clipboard), then the system's readers.
std::shared_ptr<toolkit::Entry> newPasteAwareEntry();

// The application's clipboard, the window's, then the system's readers; trimmed, or empty. done
// runs on the UI thread, once the reads are over; never when the application has gone meanwhile.
// UI thread only.
void readAppClipboard(toolkit::Window* window, std::function<void(std::string)> done);

// The system's readers, run by one caller at a time in the process: a caller that comes while a
// run is under way waits for that run and takes its answer. Blocking: never on the UI thread.
std::string readOSClipboardShared();

}  // namespace tolvo::desktop
