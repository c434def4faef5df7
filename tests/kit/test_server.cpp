#include "kit/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "kit/wait.h"

namespace tolvo::testkit {
namespace {

int onServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<TestServer*>(arg)->noteServerName(name ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const TlsIdentity& tls) {
  server_ = std::make_unique<httplib::SSLServer>([tls, this](SSL_CTX& ctx) {
    bool ok = useIdentity(ctx, tls);
    SSL_CTX_set_tlsext_servername_callback(&ctx, onServerName);
    SSL_CTX_set_tlsext_servername_arg(&ctx, this);
    return ok;
  });
  if (!server_->is_valid()) throw std::runtime_error("TLS server setup failed");
}

void TestServer::noteServerName(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.push_back(name);
}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::startAt(const std::string& ip, int port) {
  // Recorded before the reply goes out, so a client that has its answer always finds it counted.
  server_->set_post_routing_handler(
      [this](const httplib::Request& req, const httplib::Response& res) { record(req, res); });
  server_->set_keep_alive_timeout(1);
  // A sanitized client on a loaded machine can take longer than the library's 5 s over its TLS
  // handshake (reading the system's trust roots alone takes seconds there); the server must not be
  // the one that gives up, hiding the cause behind a reset.
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  ip_ = ip;
  if (port == 0) {
    port_ = server_->bind_to_any_port(ip);
  } else {
    port_ = server_->bind_to_port(ip, port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!waitFor([this] { return server_->is_running(); })) throw std::runtime_error("server did not start");
}

void TestServer::record(const httplib::Request& req, const httplib::Response& res) {
  std::lock_guard lock(mu_);
  seen_.push_back({req.method, req.path, req.get_header_value("Host"), res.status});
}

std::vector<SeenRequest> TestServer::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

int TestServer::count(const std::string& path) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : seen_) n += r.path == path;
  return n;
}

std::vector<std::string> TestServer::serverNames() {
  std::lock_guard lock(mu_);
  return names_;
}

int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening, then closed: nobody answers there
  return ntohs(a.sin_port);
}

int listenLoopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string patternBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace tolvo::testkit
