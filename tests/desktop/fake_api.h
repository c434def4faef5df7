// A stand-in control API for the window's tests: a loopback server with a settable state record,
// canned replies per path, every request recorded, and listeners that never answer or drop.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "kit/test_server.h"

namespace tolvo::desktop::testing {

struct Seen {
  std::string method, path, token, contentType, body;
};

struct Canned {
  int status = 200;
  std::string body = "{\"ok\":true}\n";
  std::string type = "application/json";
};

class FakeApi {
 public:
  explicit FakeApi(std::string token = "tok-123");
  ~FakeApi();

  std::string base() const { return "http://" + srv_.loopback(); }
  void setState(base::Json s);
  // The raw /api/state body in place of the record (for broken replies); empty: the record again.
  void setStateBody(std::string body, int status = 200);
  void reply(const std::string& path, Canned c);
  // Requests to path wait until release() (or the fake's end).
  void hold(const std::string& path);
  void release();
  std::vector<Seen> seen();
  std::vector<Seen> seen(const std::string& path);
  int count(const std::string& path);

 private:
  testkit::TestServer srv_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Json state_;
  std::string stateBody_;
  int stateStatus_ = 200;
  std::map<std::string, Canned> canned_;
  std::map<std::string, bool> held_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

// A listener that takes connections and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener that reads each request and closes the connection without a reply.
class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A state record as the client would send it, with no subscription.
base::Json emptyState();

}  // namespace tolvo::desktop::testing
