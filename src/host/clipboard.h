// Reads the system clipboard, and failing that the primary selection, through external readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tolvo::host {

struct ClipboardReader {
  std::string program;
  std::vector<std::string> args;
};

// wl-paste, xclip and xsel, clipboard before primary selection, in the order they are tried.
const std::vector<ClipboardReader>& clipboardReaders();

struct ClipboardLimits {
  int64_t runTimeoutMs = 1000;    // one run; a reader that hangs is killed and not tried again
  size_t maxBytes = 1024 * 1024;  // more output than this counts as nothing
  int64_t totalBudgetMs = 4000;   // no new run starts once this much time has gone
};

// The clipboard text trimmed of white space, or empty. Each reader gets three tries with a short
// pause after each empty one.
std::string readOSClipboard(const ClipboardLimits& limits = {}, base::Clock& clock = base::systemClock());

}  // namespace tolvo::host
