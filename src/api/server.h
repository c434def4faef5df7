// The loopback HTTP/1.1 server of the control API: listening, exact-path dispatch, the guard run
// on the headers, bodies read within a limit, and the handlers run off the server's own thread.
// What each route means lives in the handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/routes.h"
#include "base/clock.h"
#include "base/error.h"

namespace tolvo::api {

// The largest request body read: a subscription file of the largest size the client accepts,
// with every byte escaped in its JSON text, and room for the other keys.
extern const size_t kBodyLimit;

// What one local program may hold of the server.
struct ServerLimits {
  // Open connections at once; 0: as many as the descriptor limit leaves room for.
  unsigned connections = 0;
  // From a connection's opening, or the end of its last reply, to the end of its next request's
  // headers; so also the longest a kept-alive connection waits for its next request.
  int64_t headerTimeoutMs = 10'000;
  // The longest silence inside a request body or while a reply goes out. A handler's own run
  // does not count: no time-out cuts the reply of a long action.
  unsigned idleTimeoutS = 30;
  int backlog = 1024;
  size_t bodyLimit = kBodyLimit;
};

class ControlServer {
 public:
  ControlServer(std::vector<Route> routes, const std::string& token, ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and listens, trying `attempts` times and waiting
  // waitMs after each failure. A port still in use after every attempt is an error of kind Busy;
  // any other cause ends the attempts at once with the kernel's reason. Connections wait in the
  // backlog until serve().
  base::Status bind(int port, int attempts, int64_t waitMs, base::Clock& clock);
  int port() const { return port_; }
  // The connection limit in force (known after bind).
  unsigned connectionLimit() const;
  // Serves until stop(); blocks.
  void serve();
  // Ends serving: lets running handlers finish, then closes every connection.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tolvo::api
