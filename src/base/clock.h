// The clock seam: every loop, back-off and time window reads time and sleeps through it.
//
// Two kinds of time, kept apart by type. Unix milliseconds (int64_t) are for what is stored or
// shown: the state, update records, the connect time the window counts from. Every interval,
// deadline, back-off, hold-off and sleep is measured on the boot clock (BootTime): it never steps
// when the wall clock is set, and it counts the time the machine was suspended, so a pause of two
// minutes lasts two minutes whatever NTP or the user does, and a loop whose period passed during a
// suspend runs as soon as the machine wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <stop_token>

namespace tolvo::base {

// A reading of the boot clock. Its origin means nothing; only the distance between two readings
// does. A default one is "never": it lies before every reading, so a window measured from it has
// always passed and a deadline at it never lies ahead.
class BootTime {
 public:
  constexpr BootTime() = default;
  static constexpr BootTime fromMs(int64_t ms) { return BootTime(ms); }
  constexpr bool isNever() const { return ms_ == kNever; }

  friend constexpr BootTime operator+(BootTime t, int64_t ms) { return BootTime(t.ms_ + ms); }
  friend constexpr BootTime operator-(BootTime t, int64_t ms) { return BootTime(t.ms_ - ms); }
  // Milliseconds from b to a.
  friend constexpr int64_t operator-(BootTime a, BootTime b) { return a.ms_ - b.ms_; }
  friend constexpr auto operator<=>(BootTime, BootTime) = default;
  friend void PrintTo(BootTime t, std::ostream* os);

 private:
  // Far enough below any reading that a window of years still counts from it as passed, and far
  // enough above the type's floor that such arithmetic cannot overflow.
  static constexpr int64_t kNever = INT64_MIN / 4;
  explicit constexpr BootTime(int64_t ms) : ms_(ms) {}
  int64_t ms_ = kNever;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds, for times that are stored or shown; never for an interval.
  virtual int64_t unixMs() = 0;
  // Now on the boot clock.
  virtual BootTime bootNow() = 0;
  // Sleeps until the boot clock reaches deadline; false when the stop token ended the sleep first.
  // A deadline that passed while the machine was suspended ends the sleep on resume.
  virtual bool sleepUntil(BootTime deadline, std::stop_token stop = {}) = 0;
  // Sleeps ms on the boot clock.
  bool sleepFor(int64_t ms, std::stop_token stop = {}) {
    return sleepUntil(bootNow() + (ms < 0 ? 0 : ms), std::move(stop));
  }
};

// The real clock of the process.
Clock& systemClock();

// Ticks every period on the boot clock: a round that takes its time does not push the next tick
// back, and ticks that passed meanwhile (a round longer than the period, a suspend) give one round
// at once rather than a burst.
class Ticker {
 public:
  // The first tick comes firstMs from now.
  Ticker(Clock& clock, int64_t periodMs, int64_t firstMs);
  Ticker(Clock& clock, int64_t periodMs) : Ticker(clock, periodMs, periodMs) {}
  // Waits for the next tick; false when the stop token ended the wait.
  bool wait(std::stop_token stop);

 private:
  Clock& clock_;
  const int64_t periodMs_;
  BootTime next_;
};

// A limit on real work under way (a dial, a request, a child, a race of requests) and the time such
// work took. Measured on the monotonic clock, not through Clock: the work runs in real time even
// while a test drives the engine's clock by hand, and a limit of seconds needs no suspended time.
// A wait for an event with a limit (a condition variable's wait_for, poll's time-out) is such a
// limit too, and the short tickers of the window's own loops are real waits of the same kind.
class Deadline {
 public:
  explicit Deadline(int64_t ms);
  // Milliseconds left; 0 once it has passed.
  int64_t leftMs() const;
  bool passed() const { return leftMs() <= 0; }
  // Sleeps ms, but never past the deadline.
  void pauseAtMost(int64_t ms) const;
  // For a condition variable's wait_until.
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  int64_t elapsedMs() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A clock that moves only when a test moves it; sleepers wake when the boot clock reaches them.
class ManualClock final : public Clock {
 public:
  // Its boot clock starts as a client's does that starts with the session, seconds after boot,
  // so that nothing may count on large readings.
  static constexpr int64_t kBootStartMs = 20'000;

  explicit ManualClock(int64_t startUnixMs = 1'700'000'000'000) : unix_(startUnixMs) {}
  int64_t unixMs() override;
  BootTime bootNow() override;
  bool sleepUntil(BootTime deadline, std::stop_token stop = {}) override;
  // Time passes: both clocks move, as they do while the process runs and while the machine is
  // suspended (the boot clock counts that time too).
  void advance(int64_t ms);
  // The wall clock is set by ms (NTP, the user); the boot clock stays.
  void stepWall(int64_t ms);
  // Number of threads now inside a sleep; lets a test wait until a loop is parked.
  int sleepers();
  // The earliest deadline of those sleeping; never when none sleeps.
  BootTime nextWake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t unix_;
  BootTime boot_ = BootTime::fromMs(kBootStartMs);
  std::multiset<BootTime> deadlines_;  // of the threads inside a sleep
};

}  // namespace tolvo::base
