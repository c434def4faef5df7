#include "base/ranked_mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tolvo::base {
namespace {

#ifndef NDEBUG
// The ranked locks this thread holds, in the order taken.
thread_local std::vector<const RankedMutex*> held;

[[noreturn]] void wrongOrder(const RankedMutex& taking, const RankedMutex& holding) {
  std::fprintf(stderr, "lock order: %s taken while %s is held\n", taking.name(), holding.name());
  std::abort();
}

void checkOrder(const RankedMutex& m) {
  for (const RankedMutex* h : held)
    if (m.rank() == RankedMutex::kAlone || h->rank() == RankedMutex::kAlone || h->rank() >= m.rank())
      wrongOrder(m, *h);
}
#endif

}  // namespace

void RankedMutex::lock() {
#ifndef NDEBUG
  checkOrder(*this);
#endif
  mu_.lock();
#ifndef NDEBUG
  held.push_back(this);
#endif
}

bool RankedMutex::try_lock() {
  // A try never waits, so it cannot close a cycle; it is still recorded for the locks after it.
  if (!mu_.try_lock()) return false;
#ifndef NDEBUG
  held.push_back(this);
#endif
  return true;
}

void RankedMutex::unlock() {
#ifndef NDEBUG
  if (auto it = std::find(held.rbegin(), held.rend(), this); it != held.rend())
    held.erase(std::next(it).base());
#endif
  mu_.unlock();
}

}  // namespace tolvo::base
