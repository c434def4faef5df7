// Share links of every kind for the engine's list rules, built from a few readable parts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace tolvo::engine::fixtures {

inline std::string vless(const std::string& user, const std::string& host, int port, const std::string& query,
                         const std::string& name) {
  return "vless://" + user + "@" + host + ":" + std::to_string(port) + (query.empty() ? "" : "?" + query) +
         "#" + name;
}
inline std::string hy2(const std::string& host, int port, const std::string& name = "h") {
  return "hy2://u:secret@" + host + ":" + std::to_string(port) + "?sni=hy.example#" + name;
}
inline std::string awg(const std::string& endpoint, const std::string& name = "w") {
  const std::string conf =
      "[Interface]\nPrivateKey = SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI=\n"
      "Address = 10.8.0.2/32\n[Peer]\n"
      "PublicKey = V29ybGRIZWxsb1dvcmxkSGVsbG9Xb3JsZEhlbGxvMTI=\nEndpoint = " +
      endpoint + "\n";
  return "awg://" + base::base64Encode(conf, base::B64::RawUrl) + "#" + name;
}
// A phantom bundle of the given layers, in this order.
inline std::string phantom(const std::vector<std::pair<std::string, std::string>>& layers,
                           const std::string& label = "P") {
  base::Json order = base::Json::array(), uris = base::Json::object();
  for (const auto& [name, link] : layers) {
    order.push_back(name);
    uris[name] = link;
  }
  base::Json b = {{"v", 1}, {"order", order}, {"uris", uris}};
  return "tolvo-phantom://" + base::base64Encode(b.dump(), base::B64::RawUrl) + "#" + label;
}

// A TCP listener on a loopback address and a free port; connections complete in the kernel.
class Listener {
 public:
  explicit Listener(const std::string& addr = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    socklen_t len = sizeof a;
    if (ok_) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A free loopback port with nothing listening on it.
inline int closedPort() {
  Listener l;
  return l.port();
}

}  // namespace tolvo::engine::fixtures
