// Runs external programs: always an argument vector, never a shell string.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

// Finds a program on PATH (a name with a slash is taken as a path). Empty when none is executable.
std::string lookPath(const std::string& name);

struct SpawnOptions {
  std::vector<std::string> argv;      // argv[0] is looked up on PATH
  std::vector<std::string> extraEnv;  // "KEY=value", replacing an inherited KEY
  std::string outputPath;             // stdout and stderr go here (truncated) when set
  bool newSession = false;            // setsid: the child leaves our session and process group
  bool newGroup = false;              // the child leads a process group of its own (pgid = pid)
  std::string workDir;
};

// A started child. Only its owner reaps it; a Child dropped while running is killed and reaped,
// unless it was detached.
class Child {
 public:
  static Result<Child> spawn(const SpawnOptions& opts);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 when the kernel gave none.
  int pidfd() const { return pidfd_; }
  // Waits up to timeoutMs (negative: without limit). Gives the exit status, 128 + signal for a
  // child ended by a signal, or nothing while it still runs.
  std::optional<int> wait(int64_t timeoutMs = -1);
  bool running();
  // Sends a signal through the process's pidfd, so a reused pid is never hit.
  bool signal(int sig);
  void kill();
  // Hands the child to a background reaper; the object then owns nothing.
  void detach();

 private:
  friend struct ChildFactory;
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Another thread's hold on a Child it does not own: it signals the process through a pidfd of
// its own, so a reused pid is never hit, and never reaps it; the Child's owner does that.
class ProcessRef {
 public:
  ProcessRef() = default;
  static ProcessRef of(const Child& c);
  ProcessRef(ProcessRef&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  ProcessRef& operator=(ProcessRef&& o) noexcept;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ~ProcessRef();

  pid_t pid() const { return pid_; }
  // false when the process is gone or cannot be signalled safely (no pidfd).
  bool signal(int sig) const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

struct RunOptions {
  int64_t timeoutMs = 10'000;  // negative: no limit (a stop token should then be given)
  std::vector<std::string> extraEnv;
  std::string input;                   // written to the child's standard input
  size_t maxOutput = 4 * 1024 * 1024;  // per stream; the rest is read and dropped
  std::string workDir;
  std::stop_token stop;  // a stop request ends the wait: the group is killed
};

struct RunResult {
  int exitCode = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a program in a process group of its own to its end and captures its output. At the time
// limit the whole group is killed (timedOut). An error when it could not be started, or of kind
// Cancelled when the stop token ended the wait (the group is killed then too).
Result<RunResult> runProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace tolvo::base
