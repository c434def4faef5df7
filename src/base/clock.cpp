#include "base/clock.h"

#include <chrono>

namespace tolvo::base {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t nowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  bool sleepFor(int64_t ms, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    bool stopped = cv.wait_for(lock, stop, std::chrono::milliseconds(ms < 0 ? 0 : ms), [] { return false; });
    return !stopped && !stop.stop_requested();
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

int64_t ManualClock::nowMs() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleepFor(int64_t ms, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const int64_t until = now_ + (ms < 0 ? 0 : ms);
  ++sleepers_;
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
  --sleepers_;
  return reached;
}

void ManualClock::advance(int64_t ms) {
  {
    std::lock_guard lock(mu_);
    now_ += ms;
  }
  cv_.notify_all();
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace tolvo::base
