// A small loopback HTTP proxy: CONNECT tunnels and absolute-form requests, each sent on to the
// loopback port its map gives. A target outside the map gets 502 and is recorded as refused.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::testkit {

class ConnectProxy {
 public:
  // map: "host:port" as the client names it -> "127.0.0.1:port".
  ConnectProxy(int port, std::map<std::string, std::string> map);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // The request lines seen, "REFUSED " before those of targets outside the map.
  std::vector<std::string> requests();

 private:
  void acceptLoop();
  void serve(int client);

  std::map<std::string, std::string> map_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::string> seen_;
};

}  // namespace tolvo::testkit
