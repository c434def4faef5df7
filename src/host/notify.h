// Desktop notifications and the rate-limited alert, both through notify-send.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tolvo::host {

// The notify-send arguments for one message; "--" keeps a title or body that begins with "-" from
// being read as an option.
std::vector<std::string> notifySendArgs(const std::string& title, const std::string& body);

// Shows a notification and does not wait for it. A title that is blank after trimming is dropped.
// A notifier that does not end within killAfterMs is killed.
void notifyDesktop(const std::string& title, const std::string& body, int64_t killAfterMs = 30'000);

// Shows at most one alert per interval through notify-send, the rest (and all of them without a
// notifier, or when it fails or runs out of time) on the fallback stream as "title: text".
class Alerter {
 public:
  static constexpr int64_t kIntervalMs = 8000;

  explicit Alerter(base::Clock& clock = base::systemClock(), std::FILE* fallback = stderr,
                   int64_t notifierTimeoutMs = 3000)
      : clock_(clock), fallback_(fallback), notifierTimeoutMs_(notifierTimeoutMs) {}

  void alert(const std::string& title, const std::string& text);

 private:
  void writeFallback(const std::string& title, const std::string& text);

  base::Clock& clock_;
  std::FILE* fallback_;
  const int64_t notifierTimeoutMs_;
  std::mutex mu_;
  base::BootTime lastAttempt_;  // guarded by mu_; never before the first
};

// The process-wide alert.
void alertNative(const std::string& title, const std::string& text);

}  // namespace tolvo::host
