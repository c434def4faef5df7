#include "host/clipboard.h"

#include <algorithm>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"

namespace tolvo::host {
namespace {
constexpr int kTries = 3;
constexpr int64_t kPauseMs = 20;
}  // namespace

const std::vector<ClipboardReader>& clipboardReaders() {
  static const std::vector<ClipboardReader> readers = {
      {"wl-paste", {"-n"}},
      {"wl-paste", {"--no-newline"}},
      {"xclip", {"-selection", "clipboard", "-o"}},
      {"xclip", {"-selection", "primary", "-o"}},
      {"xsel", {"--clipboard", "--output"}},
      {"xsel", {"--primary", "--output"}},
  };
  return readers;
}

std::string readOSClipboard(const ClipboardLimits& limits, base::Clock& clock) {
  // The budget bounds real waiting, whatever the wall clock does.
  const base::Deadline deadline(limits.totalBudgetMs);
  for (const auto& reader : clipboardReaders()) {
    if (base::lookPath(reader.program).empty()) continue;
    std::vector<std::string> argv{reader.program};
    argv.insert(argv.end(), reader.args.begin(), reader.args.end());
    for (int i = 0; i < kTries; ++i) {
      const int64_t left = deadline.leftMs();
      if (left <= 0) return {};
      auto run = base::runProgram(
          argv, {.timeoutMs = std::min(limits.runTimeoutMs, left), .maxOutput = limits.maxBytes + 1});
      if (run.ok() && run->exitCode == 0 && !run->timedOut && run->out.size() <= limits.maxBytes) {
        std::string text = base::trim(run->out);
        if (!text.empty()) return text;
      }
      // A reader that did not answer in time would only hang again: the next one gets the time.
      if (run.ok() && run->timedOut) break;
      clock.sleepFor(kPauseMs);
    }
  }
  return {};
}

}  // namespace tolvo::host
