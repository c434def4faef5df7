#include "api/server.h"

#include <sys/socket.h>

#include <atomic>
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

}  // namespace

ControlServer::ControlServer(std::vector<Route> routes, const std::string& token) : server_(std::make_unique<httplib::Server>()) {
  for (auto& r : routes)
    routes_[r.path] = r.guarded ? requireAPI(token, r.postOnly, r.handler) : r.handler;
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

ControlServer::~ControlServer() { stop(); }

void ControlServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Paths match exactly; the library's patterns are regular expressions.
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return writeRefusal(res, 404, "404 page not found");
  it->second(req, res);
}

bool ControlServer::bind(int port, int attempts, int64_t waitMs, base::Clock& clock) {
  for (int i = 0; i < attempts; ++i) {
    if (port == 0) {
      int p = server_->bind_to_any_port("127.0.0.1");
      if (p > 0) {
        port_ = p;
        return true;
      }
    } else if (server_->bind_to_port("127.0.0.1", port)) {
      port_ = port;
      return true;
    }
    clock.sleepFor(waitMs);
  }
  return false;
}

void ControlServer::serve() { server_->listen_after_bind(); }

void ControlServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tolvo::api
