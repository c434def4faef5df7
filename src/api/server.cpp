#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace tolvo::api {
namespace {

// A thread for every connection: a handler waiting on the App lock (which a password prompt can
// hold) must never keep /api/disconnect or /api/quit from being answered.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapFinishedLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          *done = true;
                        }),
                        done});
  }
  // Joins every connection's thread, so none outlives the server.
  void shutdown() override {
    std::vector<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinishedLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<Worker> workers_;
};

// Why 127.0.0.1:port cannot be bound, as the kernel says it (0: it can be now). The listener
// library keeps the reason to itself, so a bind of our own asks again.
int bindFailure(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

ControlServer::ControlServer(std::vector<Route> routes, const std::string& token)
    : server_(std::make_unique<httplib::Server>()) {
  for (auto& r : routes) routes_[r.path] = r.guarded ? requireAPI(token, r.postOnly, r.handler) : r.handler;
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second process
  // bind the same port and break the single instance.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes; without this each reply waits on a delayed ACK.
  server_->set_tcp_nodelay(true);
  Handler d = [this](const httplib::Request& q, httplib::Response& r) { dispatch(q, r); };
  server_->Get(".*", d).Post(".*", d).Put(".*", d).Patch(".*", d).Delete(".*", d).Options(".*", d);
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Paths match exactly; the library's patterns are regular expressions.
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return writeRefusal(res, 404, "404 page not found");
  it->second(req, res);
}

base::Status ControlServer::bind(int port, int attempts, int64_t waitMs, base::Clock& clock) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  int err = 0;
  for (int i = 0; i < attempts; ++i) {
    if (port == 0) {
      int p = server_->bind_to_any_port("127.0.0.1");
      if (p > 0) {
        port_ = p;
        return {};
      }
    } else if (server_->bind_to_port("127.0.0.1", port)) {
      port_ = port;
      return {};
    }
    err = port == 0 ? 0 : bindFailure(port);
    // Only a port in use can come free by waiting; any other cause is reported at once.
    if (err != 0 && err != EADDRINUSE) return base::Error(where + ": " + std::strerror(err));
    clock.sleepFor(waitMs);
  }
  if (err == EADDRINUSE) return base::Error(where + ": порт занят", base::ErrorKind::Busy);
  return base::Error(where + ": не удалось открыть порт");
}

void ControlServer::serve() {
  server_->listen_after_bind();
}

void ControlServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tolvo::api
