/*
 * Implements the process clock, the Ticker, the monotonic Deadline and Stopwatch, and the
 * hand-driven ManualClock. SystemClock reads CLOCK_REALTIME for unix time and CLOCK_BOOTTIME for
 * BootTime. It sleeps on an absolute boot-clock timerfd, which a stop callback interrupts through
 * an eventfd; when either descriptor or the timer setting fails, it falls back to waits of at most
 * one second. ManualClock keeps both readings and a multiset of the sleepers' deadlines under one
 * mutex, and advance wakes the sleepers with notify_all.
 */
#include "base/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "base/unique_fd.h"

namespace tolvo::base {
namespace {

int64_t readMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Truncates to whole milliseconds: 12 s and 345,678,901 ns give 12,345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class SystemClock final : public Clock {
 public:
  int64_t unixMs() override { return readMs(CLOCK_REALTIME); }
  BootTime bootNow() override { return BootTime::fromMs(readMs(CLOCK_BOOTTIME)); }

  bool sleepUntil(BootTime deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    // A stop that was already requested wins even over a deadline that has passed; a passed
    // deadline returns before any descriptor is created.
    if (bootNow() >= deadline) return true;
    // A timer on the boot clock at an absolute time: a condition variable would wait on the
    // monotonic clock, which stands still while the machine is suspended.
    const UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
    // The eventfd exists only when the token can ever be stopped; otherwise it is -1 and poll
    // watches the timer alone.
    const UniqueFd wake(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC) : -1);
    // BootTime::fromMs(0) maps to 0, so this is the absolute boot-clock time: 20,500 gives 20 s
    // and 500,000,000 ns.
    const int64_t at = deadline - BootTime::fromMs(0);
    itimerspec due{};
    due.it_value.tv_sec = at / 1000;
    due.it_value.tv_nsec = (at % 1000) * 1'000'000;
    if (timer.get() < 0 || (stop.stop_possible() && wake.get() < 0) ||
        ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &due, nullptr) != 0)
      return sleepInSlices(deadline, stop);
    // Declared after the descriptors, so it is gone (and no longer writing) before they close.
    std::stop_callback onStop(stop, [w = wake.get()] {
      const uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    pollfd p[2] = {{timer.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(p, wake.get() >= 0 ? 2 : 1, -1);
      // Neither descriptor is read; either one becoming readable ends the wait, and the token
      // decides the result below.
      if (rc >= 0) break;
      if (errno != EINTR) return sleepInSlices(deadline, stop);
    }
    // A stop that arrives together with the timer counts as a stop.
    return !stop.stop_requested();
  }

 private:
  // Without descriptors to spare: short waits that look at the boot clock again after each.
  bool sleepInSlices(BootTime deadline, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The boot clock is read again after each slice, so a deadline that passed during a suspend is
    // seen at most one slice after resume.
    for (int64_t left; (left = deadline - bootNow()) > 0;) {
      // The predicate is always false, so only the slice running out or a stop request ends this
      // wait.
      cv.wait_for(lock, stop, std::chrono::milliseconds(std::min<int64_t>(left, 1000)), [] { return false; });
      if (stop.stop_requested()) return false;
    }
    return true;
  }
};

}  // namespace

void PrintTo(BootTime t, std::ostream* os) {
  if (t.isNever())
    *os << "never";
  else
    *os << "boot+" << (t - BootTime::fromMs(0)) << "ms";
}

Clock& systemClock() {
  // Never destroyed: detached tasks may still sleep on it while the process exits.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

Ticker::Ticker(Clock& clock, int64_t periodMs, int64_t firstMs)
    : clock_(clock), periodMs_(periodMs), next_(clock.bootNow() + firstMs) {}

bool Ticker::wait(std::stop_token stop) {
  if (!clock_.sleepUntil(next_, std::move(stop))) return false;
  const BootTime now = clock_.bootNow();
  next_ = next_ + periodMs_;
  // Period 1000 and next 5000: a round ending at 7300 finds the 6000 tick already due and returns
  // at once, then next becomes 7000, which is not after 7300, so it moves to 8300 instead of
  // causing a burst.
  if (next_ <= now) next_ = now + periodMs_;
  return true;
}

Deadline::Deadline(int64_t ms) : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

int64_t Deadline::leftMs() const {
  using namespace std::chrono;
  const int64_t left = duration_cast<milliseconds>(at_ - steady_clock::now()).count();
  // Clamped so that a passed deadline reads 0, never a negative value.
  return left > 0 ? left : 0;
}

void Deadline::pauseAtMost(int64_t ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, leftMs())));
}

int64_t Stopwatch::elapsedMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now() - start_).count();
}

int64_t ManualClock::unixMs() {
  std::lock_guard lock(mu_);
  return unix_;
}

BootTime ManualClock::bootNow() {
  std::lock_guard lock(mu_);
  return boot_;
}

bool ManualClock::sleepUntil(BootTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The iterator erases exactly this entry, so two threads sleeping to the same deadline are
  // counted separately.
  const auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  // The stop-token wait returns the predicate's value: false when a stop ended it before the boot
  // clock reached deadline.
  const bool reached = cv_.wait(lock, stop, [&] { return boot_ >= deadline; });
  deadlines_.erase(mine);
  return reached;
}

void ManualClock::advance(int64_t ms) {
  {
    std::lock_guard lock(mu_);
    unix_ += ms;
    boot_ = boot_ + ms;
  }
  // Notified after the lock is released; each sleeper re-checks its own deadline.
  cv_.notify_all();
}

void ManualClock::stepWall(int64_t ms) {
  std::lock_guard lock(mu_);
  // No notify: sleepers wait only on the boot clock, which this does not move.
  unix_ += ms;
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(deadlines_.size());
}

BootTime ManualClock::nextWake() {
  std::lock_guard lock(mu_);
  // The multiset is ordered, so begin is the earliest deadline; a default BootTime is never.
  return deadlines_.empty() ? BootTime() : *deadlines_.begin();
}

}  // namespace tolvo::base
