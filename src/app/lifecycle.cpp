/*
 * Holds process-wide lifecycle pieces: a one-slot queue of requests to show the window, the quit
 * and update flags, a shutdown sequence that runs its steps once while later callers wait for it,
 * a lock against a second instance on a file in the settings folder, and the final exit.
 */
#include "app/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "host/host_roots.h"

namespace tolvo::app {

bool ShowWindowQueue::post() {
  {
    std::lock_guard lock(mu_);
    // Posts made before a receive merge into one, and false tells the caller that one is already
    // pending.
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool ShowWindowQueue::receive(int64_t timeoutMs) {
  std::unique_lock lock(mu_);
  // The predicate makes the wait ignore spurious wakeups, and a time-out returns false without
  // touching pending_.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

ShowWindowQueue& showWindowQueue() {
  static ShowWindowQueue q;
  return q;
}

std::atomic<int32_t>& quitFlag() {
  static std::atomic<int32_t> flag{0};
  return flag;
}

std::atomic<int32_t>& updateRunning() {
  static std::atomic<int32_t> flag{0};
  return flag;
}

bool ShutdownSequence::run(const std::function<void()>& steps) {
  {
    std::unique_lock lock(mu_);
    // Any later caller, whether the steps are running or done, blocks until Done and returns
    // false, so only the first caller runs the steps.
    if (phase_ != Phase::Idle) {
      cv_.wait(lock, [&] { return phase_ == Phase::Done; });
      return false;
    }
    phase_ = Phase::Running;
  }
  // Marked done however the steps end, so no road waits for ever.
  struct Finish {
    ShutdownSequence& s;
    ~Finish() {
      {
        std::lock_guard lock(s.mu_);
        s.phase_ = Phase::Done;
      }
      s.cv_.notify_all();
    }
  } finish{*this};
  steps();
  return true;
}

ShutdownSequence& shutdownSequence() {
  static ShutdownSequence s;
  return s;
}

base::Result<InstanceLock> InstanceLock::acquire(const std::string& dir, int attempts, int64_t waitMs,
                                                 base::Clock& clock) {
  const std::string path = base::joinPath(dir, "instance.lock");
  // O_NOFOLLOW refuses a symbolic link at the lock path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::systemError(path, errno);
  // The non-blocking flock is tried attempts times with a waitMs sleep after each failure, the
  // last one included. Three attempts of 200 ms wait about 600 ms, and attempts of zero or less
  // returns Busy at once. The open descriptor in the returned lock keeps the flock held.
  for (int i = 0; i < attempts; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      base::Error err = base::systemError(path + ": flock", errno);
      ::close(fd);
      return err;
    }
    clock.sleepFor(waitMs);
  }
  ::close(fd);
  return base::Error("TOLVO-VPN уже запущен", base::ErrorKind::Busy);
}

void exitProcess(int code) {
  // Every road out ends here, so the run's folder in the temporary folder goes with it.
  host::removeFreshScriptFolders();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace tolvo::app
