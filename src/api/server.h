// The loopback HTTP/1.1 server of the control API: listening, exact-path dispatch, a task per
// connection. What each route means lives in the handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/routes.h"
#include "base/clock.h"
#include "base/error.h"

namespace tolvo::api {

class ControlServer {
 public:
  // Guarded routes are wrapped with requireAPI for token.
  ControlServer(std::vector<Route> routes, const std::string& token);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port), trying `attempts` times and waiting waitMs after each
  // failure. A port still in use after every attempt is an error of kind Busy; any other cause
  // ends the attempts at once with the kernel's reason.
  base::Status bind(int port, int attempts, int64_t waitMs, base::Clock& clock);
  int port() const { return port_; }
  // Serves until stop(); blocks.
  void serve();
  void stop();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, Handler> routes_;
  int port_ = 0;
};

}  // namespace tolvo::api
