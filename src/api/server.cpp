#include "api/server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "subscription/fetch.h"

namespace tolvo::api {

const size_t kBodyLimit = 6 * subscription::kSubBodyLimit + 65'536;

namespace {

// Connection and idle-worker limits bound real waiting on sockets (see base::Deadline).
using Steady = std::chrono::steady_clock;

constexpr const char* kTooLargeText = "request body too large";

// Descriptors kept for the rest of the process (core, probes, files, the window's own sockets).
constexpr unsigned kReservedFds = 256;
constexpr unsigned kMaxConnections = 4096;
// Slots kept free: when fewer remain, the connection that has waited longest for its headers
// makes room, so a crowd of slow senders never locks a later client out.
constexpr unsigned kSpareConnections = 16;
// Event threads of the library, each with its share of the connection limit.
constexpr unsigned kEventThreads = 4;
// Handler threads left idle this long end.
constexpr auto kIdleWorkerExit = std::chrono::seconds(30);

// Threads that run the handlers, one per request in flight, reused while idle. A handler waiting on
// the App lock (which a password prompt can hold) or a long action never takes the thread that
// /api/disconnect or /api/quit needs; their number is bounded by the connection limit, as a
// connection has one request in flight at most.
class HandlerThreads {
 public:
  // false once stop() has begun: the job is not run.
  bool run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    reapLocked();
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return true;
    }
    auto& w = workers_.emplace_back();
    w.job = std::move(job);
    w.thread = std::thread([this, &w] { loop(w); });
    return true;
  }

  // Waits for every running job, then ends and joins every thread.
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    idleCv_.wait(lock, [&] { return busy() == 0; });
    for (Worker* w : idle_) w->cv.notify_one();
    lock.unlock();
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> job;
    std::condition_variable cv;
    bool done = false;
  };

  void loop(Worker& w) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto job = std::move(w.job);
      w.job = nullptr;
      lock.unlock();
      job();
      lock.lock();
      idle_.push_back(&w);
      idleCv_.notify_all();
      w.cv.wait_for(lock, kIdleWorkerExit, [&] { return w.job || stopping_; });
      if (!w.job) {
        // Still on the idle list: it timed out, or the pool stops.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &w));
        w.done = true;
        return;
      }
    }
  }

  size_t busy() const {
    size_t n = 0;
    for (const auto& w : workers_)
      if (!w.done && std::find(idle_.begin(), idle_.end(), &w) == idle_.end()) ++n;
    return n;
  }

  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable idleCv_;
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;
  bool stopping_ = false;
};

// One open connection, as far as the header deadline and the spare slots need it.
struct Conn {
  int fd = -1;
  bool waiting = false;  // for the headers of its next request
  Steady::time_point since;
  std::list<Conn*>::iterator at;
};

// Connections that wait for their headers, oldest first. The library's own time-out counts
// silence only, so a sender of one byte now and then would hold its slot for ever; this cuts it
// at the header deadline. Cutting is a shutdown of the socket, which the library then sees as the
// peer's end; it happens under mu_, and the library reports a close (taking mu_) before it closes
// the descriptor, so a cut never reaches a reused descriptor.
class HeaderDeadlines {
 public:
  HeaderDeadlines(std::chrono::milliseconds timeout, unsigned evictAbove)
      : timeout_(timeout), evictAbove_(evictAbove), reaper_([this] { reapLoop(); }) {}
  ~HeaderDeadlines() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reaper_.join();
  }

  void opened(Conn* c) {
    std::lock_guard lock(mu_);
    ++open_;
    waitLocked(c);
    if (open_ > evictAbove_ && waiting_.front() != c) cutLocked(waiting_.front());
  }
  void headersIn(Conn* c) {
    std::lock_guard lock(mu_);
    unwaitLocked(c);
  }
  void replied(Conn* c) {
    std::lock_guard lock(mu_);
    if (!c->waiting) waitLocked(c);
  }
  void closed(Conn* c) {
    std::lock_guard lock(mu_);
    unwaitLocked(c);
    --open_;
  }

 private:
  void waitLocked(Conn* c) {
    c->since = Steady::now();
    c->waiting = true;
    c->at = waiting_.insert(waiting_.end(), c);
    if (waiting_.size() == 1) cv_.notify_all();
  }
  void unwaitLocked(Conn* c) {
    if (!c->waiting) return;
    waiting_.erase(c->at);
    c->waiting = false;
  }
  void cutLocked(Conn* c) {
    unwaitLocked(c);
    shutdown(c->fd, SHUT_RDWR);
  }
  void reapLoop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (waiting_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto due = waiting_.front()->since + timeout_;
      if (Steady::now() >= due) {
        cutLocked(waiting_.front());
        continue;
      }
      cv_.wait_until(lock, due);
    }
  }

  const std::chrono::milliseconds timeout_;
  const unsigned evictAbove_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn*> waiting_;
  unsigned open_ = 0;
  bool stop_ = false;
  std::thread reaper_;
};

// One request from its headers to its reply.
struct Exchange {
  Request req;
  Reply reply;
  const Route* route = nullptr;
  bool started = false;   // handed to a handler thread
  bool tooLarge = false;  // a body without a declared size passed the limit
  uint64_t read = 0;      // bytes of such a body read, the dropped ones included
};

// A body without a declared size that passes the limit is read on and dropped, so that its sender
// gets the 413 a declared size gets (the library sends a reply only once the request is in); a
// body longer than this many limits ends the connection instead.
constexpr uint64_t kReadLimitFactor = 4;

// Raises the soft descriptor limit to the hard one; gives the soft limit in force.
rlim_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

// What a response sends, kept alive until the library has sent it.
struct Outgoing {
  std::string body;
  std::vector<std::shared_ptr<const std::string>> parts;
};

void freeOutgoing(void* out) {
  delete static_cast<Outgoing*>(out);
}

// The body moves into the response and its parts are shared with it, so a large reply (the state
// view) is neither copied nor allocated again on the event thread.
MHD_Result queueReply(MHD_Connection* c, Reply& r) {
  auto* out = new Outgoing{std::move(r.body), std::move(r.parts)};
  std::vector<MHD_IoVec> iov;
  iov.reserve(out->parts.size() + 1);
  if (!out->body.empty()) iov.push_back({out->body.data(), out->body.size()});
  for (const auto& p : out->parts)
    if (p && !p->empty()) iov.push_back({p->data(), p->size()});
  MHD_Response* resp;
  if (iov.empty()) {
    delete out;
    resp = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
  } else {
    resp = MHD_create_response_from_iovec(iov.data(), static_cast<unsigned>(iov.size()), freeOutgoing, out);
    if (!resp) delete out;
  }
  if (!resp) return MHD_NO;
  if (!r.contentType.empty())
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

}  // namespace

struct ControlServer::Impl {
  std::map<std::string, Route, std::less<>> routes;
  std::string token;
  ServerLimits limits;
  unsigned connectionLimit = 0;
  int listenFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  MHD_Daemon* daemon = nullptr;
  bool stopRequested = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  HandlerThreads handlers;
  std::unique_ptr<HeaderDeadlines> deadlines;

  static void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        conn->fd = info->connect_fd;
      *socketContext = conn;
      self->deadlines->opened(conn);
    } else if (auto* conn = static_cast<Conn*>(*socketContext)) {
      self->deadlines->closed(conn);
      delete conn;
      *socketContext = nullptr;
    }
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<Exchange*>(*reqContext);
    *reqContext = nullptr;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
      if (auto* conn = static_cast<Conn*>(info->socket_context)) self->deadlines->replied(conn);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* upload, size_t* uploadSize, void** reqContext) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*reqContext);
    if (!ex) return self->headersIn(c, url, method, reqContext);
    if (*uploadSize > 0) {
      const size_t n = *uploadSize;
      *uploadSize = 0;
      if (!ex->tooLarge && ex->req.body.size() + n > self->limits.bodyLimit) {
        ex->tooLarge = true;
        ex->read = ex->req.body.size();
        std::string().swap(ex->req.body);
      }
      if (ex->tooLarge) {
        ex->read += n;
        return ex->read > kReadLimitFactor * self->limits.bodyLimit ? MHD_NO : MHD_YES;
      }
      std::string& body = ex->req.body;
      // Doubled as append would, but never past the limit, so a body costs at most the limit.
      if (body.size() + n > body.capacity())
        body.reserve(std::min(self->limits.bodyLimit, std::max(body.size() + n, 2 * body.capacity())));
      body.append(upload, n);
      return MHD_YES;
    }
    if (ex->tooLarge) {
      writeRefusal(ex->reply, 413, kTooLargeText);
      return queueReply(c, ex->reply);
    }
    if (!ex->started) {
      if (self->stopping) return MHD_NO;
      ex->started = true;
      MHD_suspend_connection(c);
      const bool running = self->handlers.run([self, ex, c] {
        self->runHandler(*ex);
        MHD_resume_connection(c);
      });
      if (running) return MHD_YES;
      MHD_resume_connection(c);  // the server stops
      return MHD_NO;
    }
    return queueReply(c, ex->reply);
  }

  // The headers are in: the route, the guard and the declared size are settled before any of the
  // body is read, and a refusal goes out at once.
  MHD_Result headersIn(MHD_Connection* c, const char* url, const char* method, void** reqContext) {
    if (stopping) return MHD_NO;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
      if (auto* conn = static_cast<Conn*>(info->socket_context)) deadlines->headersIn(conn);
    auto* ex = new Exchange;
    *reqContext = ex;
    ex->req.method = method ? method : "";
    ex->req.path = url ? url : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, collectHeader, &ex->req);

    // Paths match exactly.
    auto it = routes.find(ex->req.path);
    if (it == routes.end()) {
      writeRefusal(ex->reply, 404, "404 page not found");
      return queueReply(c, ex->reply);
    }
    ex->route = &it->second;
    if (!requireAPI(*ex->route, token, ex->req, ex->reply)) return queueReply(c, ex->reply);
    // Open routes take no body and never block: they answer from the headers, on this thread.
    if (!ex->route->guarded) {
      runHandler(*ex);
      return queueReply(c, ex->reply);
    }
    const std::string declared = ex->req.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    uint64_t size = 0;
    if (!declared.empty()) {
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), size);
      if (ec != std::errc() || size > limits.bodyLimit) {
        writeRefusal(ex->reply, 413, kTooLargeText);
        return queueReply(c, ex->reply);
      }
    }
    if (size > 0) ex->req.body.reserve(size);
    return MHD_YES;
  }

  void runHandler(Exchange& ex) {
    try {
      ex.route->handler(ex.req, ex.reply);
    } catch (const std::exception& e) {
      failHandler(ex, e.what());
    } catch (...) {
      failHandler(ex, "неизвестное исключение");
    }
  }

  // The client keeps no log, so the fault goes where alerts fall back to: standard error.
  static void failHandler(Exchange& ex, const char* what) {
    const std::string line = "TOLVO-VPN: " + ex.route->path + ": " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    ex.reply = Reply{};
    writeRefusal(ex.reply, 500, "internal error");
  }
};

ControlServer::ControlServer(std::vector<Route> routes, const std::string& token, ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
  for (auto& r : routes) {
    std::string path = r.path;
    impl_->routes.emplace(std::move(path), std::move(r));
  }
  impl_->token = token;
  impl_->limits = limits;
}

ControlServer::~ControlServer() {
  stop();
  if (impl_->listenFd >= 0) close(impl_->listenFd);
}

unsigned ControlServer::connectionLimit() const {
  return impl_->connectionLimit;
}

base::Status ControlServer::bind(int port, int attempts, int64_t waitMs, base::Clock& clock) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  int err = 0;
  // Every open connection costs a descriptor, so the connection limit follows the raised limit.
  const rlim_t fds = raiseDescriptorLimit();
  unsigned limit = impl_->limits.connections;
  if (limit == 0) {
    const rlim_t room = fds > kReservedFds * 2 ? fds - kReservedFds : fds / 2;
    limit = static_cast<unsigned>(std::min<rlim_t>(room, kMaxConnections));
  }
  impl_->connectionLimit = limit;

  for (int i = 0; i < attempts; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind the same port and break
      // the single instance.
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd, impl_->limits.backlog) == 0) {
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        impl_->listenFd = fd;
        port_ = ntohs(addr.sin_port);
        return {};
      }
      err = errno;
      close(fd);
    } else {
      err = errno;
    }
    // Only a port in use can come free by waiting; any other cause is reported at once.
    if (err != EADDRINUSE) return base::systemError(where, err);
    clock.sleepFor(waitMs);
  }
  return base::Error(where + ": порт занят", base::ErrorKind::Busy);
}

void ControlServer::serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.listenFd < 0 || s.stopRequested || s.daemon) return;
  const unsigned limit = s.connectionLimit;
  s.deadlines =
      std::make_unique<HeaderDeadlines>(std::chrono::milliseconds(s.limits.headerTimeoutMs),
                                        limit > kSpareConnections ? limit - kSpareConnections : limit);
  // A few event threads, each over an epoll of its own for its share of the connections: they
  // only parse and write, as the handlers run on threads of their own. Writing is the kernel's
  // copy of the reply on the writing thread, about 0.1 ms for the state view of thousands of
  // links, so with one thread every client's reply would wait for the others'.
  const unsigned eventThreads = std::min(kEventThreads, limit);
  s.daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                              &Impl::onRequest, &s, MHD_OPTION_LISTEN_SOCKET,
                              static_cast<MHD_socket>(s.listenFd), MHD_OPTION_CONNECTION_LIMIT, limit,
                              MHD_OPTION_THREAD_POOL_SIZE, eventThreads, MHD_OPTION_CONNECTION_TIMEOUT,
                              s.limits.idleTimeoutS, MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s,
                              MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s, MHD_OPTION_END);
  if (!s.daemon) {
    s.deadlines.reset();
    return;
  }
  // The library closes the listener when it stops.
  s.listenFd = -1;
  s.cv.wait(lock, [&] { return s.stopped; });
}

void ControlServer::stop() {
  Impl& s = *impl_;
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(s.mu);
    if (s.stopRequested) return;
    s.stopRequested = true;
    daemon = s.daemon;
  }
  if (daemon) {
    // New requests are refused; those in a handler finish and resume, as the library must not
    // stop with a connection suspended.
    s.stopping = true;
    s.handlers.stop();
    MHD_stop_daemon(daemon);
    s.deadlines.reset();
  }
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.cv.notify_all();
}

}  // namespace tolvo::api
