// The running client's control API as the tests reach it: the token it wrote into its folder in
// the temporary HOME, its state and its routes on the fixed loopback port.
#pragma once

#include <httplib.h>

#include <ctime>
#include <string>

#include "base/json.h"
#include "kit/temp_home.h"

namespace tolvo {

class ClientApi {
 public:
  explicit ClientApi(testkit::TempHome& home) : home_(home) {}

  // Empty until the client has written it.
  std::string token() const {
    const std::string path = ".tolvo-vpn-client/api_token";
    if (!home_.exists(path)) return "";
    std::string t = home_.read(path);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  // Null while the client does not answer.
  base::Json state() const {
    const std::string t = token();
    if (t.empty()) return {};
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/api/state", {{"X-TOLVO-Token", t}});
    if (!r || r->status != 200) return {};
    return base::parseJSON(r->body).valueOr(base::Json());
  }
  httplib::Result post(const std::string& path, const base::Json& body, time_t readTimeoutS = 120) const {
    httplib::Client c("127.0.0.1", 17888);
    c.set_read_timeout(readTimeoutS);
    return c.Post(path.c_str(), {{"X-TOLVO-Token", token()}}, base::dumpJSON(body, -1), "application/json");
  }

 private:
  testkit::TempHome& home_;
};

}  // namespace tolvo
