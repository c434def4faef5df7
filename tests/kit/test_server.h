// Loopback HTTP and HTTPS servers (cpp-httplib) that record every request, its Host and the TLS
// server name the client sent. Routes are added on http() before start().
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/tls_certs.h"

namespace tolvo::testkit {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string host;  // the Host header
  int status = 0;
};

class TestServer {
 public:
  TestServer();                                 // plain HTTP
  explicit TestServer(const TlsIdentity& tls);  // HTTPS with this certificate
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves until destroyed.
  void start() { startAt("127.0.0.1", 0); }
  // Binds ip:port (port 0: a free one), for a client that dials an address of its own.
  void startAt(const std::string& ip, int port);
  int port() const { return port_; }
  std::string loopback() const { return ip_ + ":" + std::to_string(port_); }

  std::vector<SeenRequest> requests();
  int count(const std::string& path);
  std::vector<std::string> serverNames();  // one per TLS handshake; "" when none was sent
  void noteServerName(const std::string& name);

 private:
  void record(const httplib::Request& req, const httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string ip_ = "127.0.0.1";
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> names_;
};

// A loopback port where nothing listens: a dial to it is refused at once.
int unusedLoopbackPort();
// A socket listening on a free loopback port (written to port); connections wait in its backlog.
int listenLoopback(int& port, int backlog = 64);

// A body of n bytes of a fixed pattern, and its SHA-256.
std::string patternBody(size_t n);

}  // namespace tolvo::testkit
