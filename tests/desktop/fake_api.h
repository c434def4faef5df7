// A stand-in control API for the window's tests: a loopback server that keeps a state record and
// answers the window's requests as the client's routes do (subscriptions, connection, options,
// latency, update, quit), records every request, and fails loudly on anything the window must
// never send. Canned replies per path replace a route for the error paths.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// What /api/add finds behind a link: a subscription with its servers, or a refusal.
struct Feed {
  std::string label;
  base::Json nodes = base::Json::array();  // node records as the state gives them
  std::optional<Canned> refusal;
};

// A node record as the state carries it.
base::Json nodeRecord(const std::string& name, const std::string& host, const std::string& raw,
                      base::Json q = base::Json::object());

class FakeApi {
 public:
  explicit FakeApi(std::string token = "tok-123");
  ~FakeApi();

  std::string base() const { return "http://" + srv_.loopback(); }
  void setState(base::Json s);
  base::Json state();
  // The raw /api/state body in place of the record (for broken replies); empty: the record again.
  void setStateBody(std::string body, int status = 200);
  // Replaces the route at path (any path) by a fixed reply.
  void reply(const std::string& path, Canned c);
  void serve(const std::string& url, Feed f);
  // What /api/ping measures per link; links not named fail (-1).
  void setPing(std::map<std::string, int64_t> ms);
  // The status lines an update check writes, one more for each state fetch after /api/update.
  void setUpdateStatuses(std::vector<std::string> statuses);
  // Requests to path wait until release() (or the fake's end).
  void hold(const std::string& path);
  void release();
  std::vector<Seen> seen();
  std::vector<Seen> seen(const std::string& path);
  int count(const std::string& path);
  // Requests the client's routes would refuse or that the window must never send.
  std::vector<std::string> unexpected();

 private:
  void route(const httplib::Request& req, httplib::Response& res);
  void loud(httplib::Response& res, const std::string& why);
  base::Json* activeSubLocked();
  void syncNodesLocked();

  testkit::TestServer srv_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Json state_;
  std::string stateBody_;
  int stateStatus_ = 200;
  std::map<std::string, Canned> canned_;
  std::map<std::string, Feed> feeds_;
  std::map<std::string, base::Json> feedNodes_;  // subscription id -> its node records
  std::map<std::string, int64_t> ping_;
  std::vector<std::string> updateStatuses_;
  size_t updateStep_ = 0;
  bool updating_ = false;
  int nextSub_ = 1;
  std::map<std::string, bool> held_;
  bool released_ = false;
  std::vector<Seen> seen_;
  std::vector<std::string> unexpected_;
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

// A listener that reads each request, writes reply's bytes as they stand (none: no reply at all)
// and closes the connection.
class RawListener {
 public:
  explicit RawListener(std::string reply = {});
  ~RawListener();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A state record as the client would send it, with no subscription.
base::Json emptyState();

}  // namespace tolvo::desktop::testing
