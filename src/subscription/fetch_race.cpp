/*
 * Races the candidate URLs of one subscription on a bounded number of workers, each of which takes
 * the next index from a shared counter. Each worker fetches outside the lock, queues a RaceOut
 * under mu and wakes the caller. raceSubscriptionFetch drains results in arrival order and returns
 * the first success or the first device-limit error. Otherwise it returns the last error once all
 * workers are done or the deadline passes. Setting ended makes late workers stop taking candidates
 * and drop their results.
 */
#include "subscription/fetch_race.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "subscription/device_limit.h"

namespace tolvo::subscription {
namespace {

// Owned jointly by the race and its workers, so a worker that outlives the race still has it.
struct RaceShared {
  std::vector<std::string> candidates;
  SubTransport via = SubTransport::Direct;
  ServiceAccess access;
  base::Deadline deadline{0};
  // Fixed before any worker is spawned; the caller compares workersDone against it to know every
  // fetch has ended.
  size_t workers = 0;

  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;              // mu: the next candidate a worker takes
  size_t workersDone = 0;       // mu
  bool ended = false;           // mu: the race returned; results are no longer wanted
  std::deque<RaceOut> results;  // mu
};

void raceWorker(const std::shared_ptr<RaceShared>& s) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(s->mu);
      // This check only stops new fetches: a fetch already in flight after the deadline or the end
      // runs to its own timeout.
      if (s->ended || s->deadline.passed() || s->next >= s->candidates.size()) break;
      i = s->next++;
    }
    auto r = fetchSubscriptionOnce(s->candidates[i], s->via, s->access);
    RaceOut out;
    if (r.ok())
      out.b = std::move(r.value());
    else
      out.err = r.error();
    {
      std::lock_guard lock(s->mu);
      if (!s->ended) s->results.push_back(std::move(out));
    }
    // Notifying after the lock is released lets the waiting caller take mu at once.
    s->cv.notify_all();
  }
  {
    std::lock_guard lock(s->mu);
    ++s->workersDone;
  }
  s->cv.notify_all();
}

}  // namespace

base::Result<SubBundle> raceSubscriptionFetch(const std::vector<std::string>& candidates, SubTransport via,
                                              const ServiceAccess& access, const RaceOptions& opts) {
  if (candidates.empty()) return base::Error("не удалось загрузить подписку");
  auto s = std::make_shared<RaceShared>();
  s->candidates = candidates;
  s->via = via;
  s->access = access;
  s->deadline = base::Deadline(opts.deadlineMs);
  // Example: slots 4 with 2 candidates gives 2 workers; slots 0 is raised to 1.
  s->workers = std::min(std::max<size_t>(opts.slots, 1), candidates.size());
  for (size_t w = 0; w < s->workers; ++w) access.spawn([s] { raceWorker(s); });

  std::optional<base::Error> last;
  std::unique_lock lock(s->mu);
  for (;;) {
    // wait_until returns the predicate's value, so false means the deadline passed with nothing
    // new.
    bool ready = s->cv.wait_until(lock, s->deadline.at(),
                                  [&] { return !s->results.empty() || s->workersDone == s->workers; });
    while (!s->results.empty()) {
      RaceOut out = std::move(s->results.front());
      s->results.pop_front();
      if (!out.err) {
        s->ended = true;
        return std::move(out.b);
      }
      if (findDeviceLimit(*out.err)) {
        s->ended = true;
        return *out.err;
      }
      last = std::move(out.err);
    }
    // Results are drained before this check, so an answer that arrived with the deadline still
    // counts.
    if (!ready || s->workersDone == s->workers) break;
  }
  s->ended = true;
  return last ? *last : base::Error("не удалось загрузить подписку");
}

}  // namespace tolvo::subscription
