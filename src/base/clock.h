// The clock seam: every loop, back-off and time window reads time and sleeps through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace tolvo::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t nowMs() = 0;
  // Sleeps for ms; gives false when the stop token ended the sleep early.
  virtual bool sleepFor(int64_t ms, std::stop_token stop = {}) = 0;
};

// The real clock of the process.
Clock& systemClock();

// A clock that moves only when a test advances it; sleepers wake when their time has come.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1'700'000'000'000) : now_(startMs) {}
  int64_t nowMs() override;
  bool sleepFor(int64_t ms, std::stop_token stop = {}) override;
  void advance(int64_t ms);
  // Number of threads now inside sleepFor; lets a test wait until a loop is parked.
  int sleepers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  int sleepers_ = 0;
};

}  // namespace tolvo::base
