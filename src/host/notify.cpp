#include "host/notify.h"

#include <memory>

#include "base/process.h"
#include "base/task.h"
#include "base/text.h"

namespace tolvo::host {
namespace {
constexpr const char* kAppName = "TOLVO-VPN";
}  // namespace

std::vector<std::string> notifySendArgs(const std::string& title, const std::string& body) {
  return {"notify-send", "-a", kAppName, "--", title, body};
}

void notifyDesktop(const std::string& title, const std::string& body, int64_t killAfterMs) {
  const std::string t = base::trim(title);
  if (t.empty()) return;
  auto child = base::Child::spawn({.argv = notifySendArgs(t, base::trim(body))});
  if (!child) return;
  // The reaper ends a notifier that never returns instead of keeping it forever.
  auto owned = std::make_shared<base::Child>(std::move(child.value()));
  base::startTask([owned, killAfterMs] { owned->wait(killAfterMs); });
}

void Alerter::writeFallback(const std::string& title, const std::string& text) {
  const std::string line = title + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), fallback_);
  std::fflush(fallback_);
}

void Alerter::alert(const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    const base::BootTime now = clock_.bootNow();
    if (now - lastAttempt_ < kIntervalMs) {
      writeFallback(title, text);
      return;
    }
    lastAttempt_ = now;
    if (base::lookPath("notify-send").empty()) {
      writeFallback(title, text);
      return;
    }
  }
  // Run outside the lock and under a time limit: the window calls this on its UI thread, and a
  // notifier that never answers must not stall it or every later alert. The interval keeps two
  // notifier runs from overlapping anyway.
  auto r =
      base::runProgram(notifySendArgs(title, text), {.timeoutMs = notifierTimeoutMs_, .maxOutput = 4096});
  // A notifier without a session bus exits non-zero; the alert must still reach someone.
  if (!r.ok() || r->timedOut || r->exitCode != 0) {
    std::lock_guard lock(mu_);
    writeFallback(title, text);
  }
}

void alertNative(const std::string& title, const std::string& text) {
  static Alerter alerter;
  alerter.alert(title, text);
}

}  // namespace tolvo::host
