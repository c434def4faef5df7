// A mutex with a place in the process's lock order. Debug builds check the order on every lock and
// abort on a wrong one, so an inversion shows in the first test that takes it, not as a rare hang.
#pragma once

#include <mutex>

namespace tolvo::base {

class RankedMutex {
 public:
  // Taken only while the thread holds no other ranked lock, and no other is taken under it.
  static constexpr int kAlone = -1;

  // Locks are taken in rising rank; two locks of one rank are never held together.
  RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  int rank() const { return rank_; }
  const char* name() const { return name_; }

 private:
  std::mutex mu_;
  const int rank_;
  const char* const name_;
};

}  // namespace tolvo::base
