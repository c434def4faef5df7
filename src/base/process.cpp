/*
 * Starts child processes with posix_spawn, using a PATH lookup and a merged environment, and
 * tracks each child by its pid and, where the kernel provides one, a pidfd. spawnWith is the
 * shared start path. Child::spawn points both output streams at a file. runProgram wires three
 * pipes and then loops on a single poll over the pipes, the pidfd and a stop eventfd until the
 * child ends, the deadline passes or a stop is requested. Child alone reaps and caches the decoded
 * status, so later waits return it and later signals do nothing. ProcessRef holds a duplicated
 * pidfd for signalling only.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tolvo::base {

// Lets the file-local spawnWith reach Child's private constructor through the friend declaration.
struct ChildFactory {
  static Child make(pid_t pid, int pidfd) { return Child(pid, pidfd); }
};

namespace {

// Returns -1 when the kernel lacks the call; the Child then works by bare pid alone.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Folds a wait status into one int: the exit code, 128 plus the signal number (SIGKILL gives 137),
// or -1 otherwise.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Requires a regular file that access() reports executable, so directories with the x bit are
// rejected.
bool isExecutable(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A KEY in extra replaces the inherited entry in its original position, while new keys are
// appended in their given order. An entry without '=' is keyed by the whole string. Example:
// environ A=1,B=2 plus extra B=3,C=4 gives A=1,B=3,C=4.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> keyed;
  std::vector<std::string> order;
  auto put = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (!keyed.count(key)) order.push_back(key);
    keyed[key] = kv;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : extra) put(kv);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(keyed[k]);
  return out;
}

// Returns pointers into v's own buffers plus the null terminator that posix_spawn needs, so the
// result is valid only while v lives unchanged.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes any end still open on every return path. Code that closes an end itself sets it to -1, so
// it is not closed twice.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  }
};

// Starts argv with the given standard descriptors (-1: /dev/null); every other descriptor closes.
Result<Child> spawnWith(const SpawnOptions& opts, int fdIn, int fdOut, int fdErr) {
  if (opts.argv.empty()) return Error("пустая команда");
  std::string path = lookPath(opts.argv[0]);
  if (path.empty()) return Error(opts.argv[0] + ": программа не найдена", ErrorKind::NotFound);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // An empty mask and default handlers for every signal, so the child does not inherit what this
  // process blocked or handled.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // newSession wins over newGroup when both are set.
  if (opts.newSession)
    flags |= POSIX_SPAWN_SETSID;
  else if (opts.newGroup)
    flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the new group's id equal to the child's pid, which runProgram relies on when it
  // kills -pid.
  posix_spawnattr_setpgroup(&attr, 0);

  // A negative fd means /dev/null, opened in the stream's direction.
  auto bindFd = [&](int fd, int target, int openFlags) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", openFlags, 0);
  };
  bindFd(fdIn, 0, O_RDONLY);
  bindFd(fdOut, 1, O_WRONLY);
  bindFd(fdErr, 2, O_WRONLY);
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());
  // Descriptors the parent did not mark close-on-exec (accepted sockets) must not leak in.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Copied because cstrings needs mutable buffers that must outlive the posix_spawn call.
  std::vector<std::string> args = opts.argv;
  std::vector<std::string> env = buildEnv(opts.extraEnv);
  auto argvC = cstrings(args);
  auto envC = cstrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return systemError(opts.argv[0], rc);
  // A failed pidfd_open leaves -1; wait and signal then fall back to the pid.
  int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ChildFactory::make(pid, pidfd);
}

}  // namespace

// The first executable match in PATH order wins. An unset PATH falls back to a fixed list of
// system folders.
std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string{};
  const char* envPath = std::getenv("PATH");
  std::string paths = envPath ? envPath : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : split(paths, ':')) {
    // An empty entry means the current folder.
    std::string cand = dir.empty() ? std::string("./") : dir + '/';
    cand += name;
    if (isExecutable(cand)) return cand;
  }
  return {};
}

// The file is truncated, opened with O_NOFOLLOW and mode 0600. Stdout and stderr both duplicate
// the one descriptor, which the parent closes after the spawn because the child holds its own
// copies.
Result<Child> Child::spawn(const SpawnOptions& opts) {
  if (opts.outputPath.empty()) return spawnWith(opts, -1, -1, -1);
  int fd = ::open(opts.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError(opts.outputPath, errno);
  auto child = spawnWith(opts, -1, fd, fd);
  ::close(fd);
  return child;
}

// The source keeps pid -1, so its destructor neither kills nor closes anything.
Child::Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), status_(o.status_) {
  o.pid_ = -1;
  o.pidfd_ = -1;
}

// The child held before is released first, which kills and reaps it if it is still running.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  return *this;
}

Child::~Child() {
  release();
}

// A child not yet reaped is killed and then waited for without limit; a reaped one only has its
// pidfd closed.
void Child::release() {
  if (pid_ > 0 && !status_) {
    kill();
    wait(-1);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

// With a pidfd, the call polls it until the child ends or the timeout passes, then reaps with a
// blocking waitpid that returns at once. Without a pidfd, only a negative timeout blocks; any
// other timeout becomes a single WNOHANG check.
std::optional<int> Child::wait(int64_t timeoutMs) {
  if (status_ || pid_ <= 0) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int timeout = timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs);
    int rc;
    do rc = ::poll(&p, 1, timeout);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::nullopt;
  }
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, pidfd_ >= 0 || timeoutMs < 0 ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  // A WNOHANG call that returns 0 leaves the status unset, so the call gives nullopt.
  if (r == pid_)
    status_ = decodeStatus(st);
  else if (r < 0)
    status_ = -1;  // not ours any more; nothing left to reap
  return status_;
}

// Uses a zero-timeout wait, so a child that has ended is reaped here.
bool Child::running() {
  return pid_ > 0 && !wait(0).has_value();
}

bool Child::signal(int sig) {
  // Once the child is reaped, its pid may name another process, so no signal is sent.
  if (pid_ <= 0 || status_) return false;
  if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  return ::kill(pid_, sig) == 0;
}

void Child::kill() {
  signal(SIGKILL);
}

// The pidfd is duplicated at 3 or above with close-on-exec, so the ref outlives the Child's own
// descriptor. If duplication fails, signal always returns false.
ProcessRef ProcessRef::of(const Child& c) {
  ProcessRef r;
  r.pid_ = c.pid();
  if (c.pidfd() >= 0) r.pidfd_ = ::fcntl(c.pidfd(), F_DUPFD_CLOEXEC, 3);
  return r;
}

ProcessRef& ProcessRef::operator=(ProcessRef&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  return *this;
}

ProcessRef::~ProcessRef() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessRef::signal(int sig) const {
  // Without a pidfd the pid may already name another process once the owner has reaped it.
  if (pidfd_ < 0) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

// The lambda moves *this out, leaving this object owning nothing, and the thread then blocks until
// the child ends. A child already reaped stays owned here.
void Child::detach() {
  if (pid_ > 0 && !status_) {
    std::thread([c = std::move(*this)]() mutable { c.wait(-1); }).detach();
  }
}

Result<RunResult> runProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  // The pipes are close-on-exec; the child receives its ends only through dup2 in the file
  // actions.
  Pipes p;
  if (::pipe2(p.in, O_CLOEXEC) || ::pipe2(p.out, O_CLOEXEC) || ::pipe2(p.err, O_CLOEXEC))
    return systemError("pipe", errno);
  // Raised by a stop request, so that the one poll below also wakes for it.
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return systemError("eventfd", errno);
  const UniqueFd stopCloser(stopFd);
  // A token already stopped runs the callback at once, so the first poll sees it. onStop is
  // declared after stopCloser, so it deregisters before the eventfd closes.
  std::stop_callback onStop(opts.stop, [stopFd] {
    uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
  });

  SpawnOptions so;
  so.argv = argv;
  so.extraEnv = opts.extraEnv;
  so.workDir = opts.workDir;
  // A group of its own lets the timeout kill grandchildren too.
  so.newGroup = true;
  auto spawned = spawnWith(so, p.in[0], p.out[1], p.err[1]);
  if (!spawned) return spawned.error();
  Child child = std::move(spawned.value());
  // The parent drops the child's ends so that EOF arrives once the child's side closes them.
  for (int* end : {&p.in[0], &p.out[1], &p.err[1]}) {
    ::close(*end);
    *end = -1;
  }
  // Non-blocking, so drain and partial writes never stall the loop.
  for (int fd : {p.in[1], p.out[0], p.err[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

  RunResult res;
  size_t written = 0;
  // With no input, the child sees EOF on stdin immediately.
  if (opts.input.empty()) {
    ::close(p.in[1]);
    p.in[1] = -1;
  }
  const bool limited = opts.timeoutMs >= 0;
  const Deadline deadline(limited ? opts.timeoutMs : 0);
  bool exited = false, stopped = false;
  char buf[16384];
  // Reads until EAGAIN. Bytes past maxOutput are read and dropped, so the child never blocks on a
  // full pipe. Example: maxOutput 10, 8 held, 5 read, so 2 are kept. EOF or a real error closes fd
  // and sets it to -1.
  auto drain = [&](int& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        size_t room = opts.maxOutput > into.size() ? opts.maxOutput - into.size() : 0;
        into.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };
  auto msLeft = [&]() -> int64_t {
    if (!limited) return -1;
    return deadline.leftMs();
  };
  const int pidfd = child.pidfd();
  // The child's end counts as the end of its output even when a grandchild keeps a pipe open.
  while (!exited && !stopped) {
    int64_t left = msLeft();
    // The deadline has passed; leaving with exited false takes the kill path below.
    if (left == 0) break;
    std::vector<pollfd> fds;
    fds.push_back({stopFd, POLLIN, 0});
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    if (p.out[0] >= 0) fds.push_back({p.out[0], POLLIN, 0});
    if (p.err[0] >= 0) fds.push_back({p.err[0], POLLIN, 0});
    if (p.in[1] >= 0) fds.push_back({p.in[1], POLLOUT, 0});
    // Without a pidfd (an old kernel) the end of the child is only seen by asking now and then.
    int64_t step = pidfd >= 0 ? left : (left < 0 ? 50 : std::min<int64_t>(left, 50));
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(step));
    // EINTR falls through with no revents set and loops again.
    if (rc < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (!f.revents) continue;
      if (f.fd == stopFd)
        stopped = true;
      else if (f.fd == p.out[0])
        drain(p.out[0], res.out);
      else if (f.fd == p.err[0])
        drain(p.err[0], res.err);
      else if (f.fd == p.in[1]) {
        // Writes may be partial; written is the offset reached so far. A hard error, such as a
        // reader that has gone, abandons the rest of the input.
        ssize_t n = ::write(p.in[1], opts.input.data() + written, opts.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = opts.input.size();
        if (written >= opts.input.size()) {
          ::close(p.in[1]);
          p.in[1] = -1;
        }
      }
    }
    if (stopped) break;
    // Reaps as a side effect, so the final wait below returns the cached status.
    if (child.wait(0)) exited = true;
  }
  if (exited) {
    // Collects what is still buffered. A pipe kept open by a grandchild is read only up to EAGAIN.
    if (p.out[0] >= 0) drain(p.out[0], res.out);
    if (p.err[0] >= 0) drain(p.err[0], res.err);
  } else {
    // Not yet reaped, so the group id (the child's pid) cannot belong to anyone else.
    res.timedOut = !stopped;
    ::kill(-child.pid(), SIGKILL);
    // Also kills the child directly, through its pidfd when one exists.
    child.kill();
  }
  // A killed child reports 137 here.
  res.exitCode = child.wait(-1).value_or(-1);
  // A cancelled run returns an error, and any output captured so far is dropped.
  if (stopped)
    return Error(argv.empty() ? std::string("отменено") : argv[0] + ": отменено", ErrorKind::Cancelled);
  return res;
}

}  // namespace tolvo::base
