/*
 * Runs the proxy on one accept thread plus one worker thread per connection, all woken for
 * shutdown by one eventfd. serve reads the request head, turns its target into a "host:port" key,
 * records the request line, and either answers 502 or dials the mapped loopback address. CONNECT
 * gets a 200 and raw relaying; an absolute-form request is rewritten to origin form with
 * Connection: close and then relayed the same way by pump. The destructor signals the eventfd,
 * joins the accept thread and then every worker.
 */
#include "kit/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tolvo::testkit {
namespace {

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; an error or a zero-byte send gives false,
// possibly after part of s went out.
bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Takes "a.b.c.d:port", split at the last colon; on a failed connect the socket is closed and -1
// returned.
int dialLoopback(const std::string& target) {
  auto colon = target.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Relays both ways until either side closes or errors, or the wake eventfd is set. The eventfd is
// never read, so once written it stays readable and ends every pump and serve at once.
void pump(int a, int b, int wake) {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before any data is moved, so shutdown wins even when data is pending.
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // One closed side ends both directions; neither half is kept open alone.
      if (n <= 0) return;
      if (!sendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

// The map is fixed here, so serve reads it from many threads without the lock.
ConnectProxy::ConnectProxy(int port, std::map<std::string, std::string> map) : map_(std::move(map)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets a new proxy bind the port again right after an earlier one closed it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);  // a caller may try again until the port is free
    throw std::runtime_error("proxy: cannot listen on port " + std::to_string(port));
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, once both fds exist, since acceptLoop polls both.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // stop_ is checked by acceptLoop after each wake, and the eventfd write makes its blocking poll
  // return.
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  // Workers are swapped out under the lock and joined without it, since each worker takes mu_ to
  // record its request; after the accept thread is joined, no new worker can be added.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::vector<std::string> ConnectProxy::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void ConnectProxy::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A poll error, EINTR included, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents || stop_) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    // The worker owns c and closes it after serve returns, on every path serve takes.
    workers_.emplace_back([this, c] {
      serve(c);
      ::close(c);
    });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, waiting at most 10 s per read; a wake, a closed
  // client or a head past 64 KiB ends serve without a reply.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{client, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, 10'000) <= 0 || p[1].revents) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n") + 4;
  // Bytes after the head that the client sent along with it are kept and forwarded upstream after
  // the reply or the request.
  std::string rest = head.substr(end);
  head.resize(end);
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  // For "CONNECT a:443 HTTP/1.1" the target is "a:443", taken between the first and the last
  // space.
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  std::string key, path;
  if (method == "CONNECT") {
    key = target;
  } else if (target.starts_with("http://")) {
    std::string hostPort = target.substr(7, target.find('/', 7) - 7);
    path = target.find('/', 7) == std::string::npos ? "/" : target.substr(target.find('/', 7));
    key = hostPort.find(':') == std::string::npos ? hostPort + ":80" : hostPort;
  }
  auto it = map_.find(key);
  {
    std::lock_guard lock(mu_);
    // Every request is recorded before it is answered, refused ones with the prefix, so requests()
    // lists it even if the client has gone.
    seen_.push_back((it == map_.end() ? "REFUSED " : "") + line);
  }
  if (it == map_.end()) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // A mapped target that does not answer also gets 502, but its request is recorded as not
  // refused.
  int up = dialLoopback(it->second);
  if (up < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  bool ok;
  // CONNECT is answered with 200 only after the upstream connection exists.
  if (method == "CONNECT") {
    ok =
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && (rest.empty() || sendAll(up, rest));
  } else {
    // Origin form upstream, one request per proxy connection.
    std::string fwd = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
    // The headers start after the request line; each line is copied except the empty last one and
    // any Connection or Proxy-Connection header, matched case-insensitively, since the forwarded
    // request sets its own Connection: close.
    std::string headers = head.substr(head.find("\r\n") + 2);
    for (size_t pos = 0; pos < headers.size();) {
      size_t e = headers.find("\r\n", pos);
      std::string h = headers.substr(pos, e - pos);
      pos = e + 2;
      std::string lower = h;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (h.empty() || lower.starts_with("proxy-connection:") || lower.starts_with("connection:")) continue;
      fwd += h + "\r\n";
    }
    // The forwarded head ends with the blank line added here, followed by any body bytes already
    // read.
    ok = sendAll(up, fwd + "\r\n" + rest);
  }
  // The upstream socket is closed on every path from here; the client socket is closed by the
  // worker.
  if (ok) pump(client, up, wakeFd_);
  ::close(up);
}

}  // namespace tolvo::testkit
