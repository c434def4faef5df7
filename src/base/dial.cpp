/*
 * Starts a non-blocking TCP connect and polls it for writability against a Deadline, recomputing
 * the time left after each interrupted poll, then reads SO_ERROR to learn whether the connect
 * succeeded. The socket is closed on every path past its creation; only the yes/no outcome is
 * returned.
 */
#include "base/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"

namespace tolvo::base {

bool dialWithin(const sockaddr* addr, socklen_t len, int64_t timeoutMs) {
  // A limit of zero or less fails without opening a socket.
  if (timeoutMs <= 0) return false;
  const Deadline deadline(timeoutMs);
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connect may complete at once, without EINPROGRESS.
  bool open = ::connect(fd, addr, len) == 0;
  if (!open && errno == EINPROGRESS) {
    for (;;) {
      const int64_t left = deadline.leftMs();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 1) {
        int err = 0;
        socklen_t errLen = sizeof err;
        // Writability alone does not mean success; SO_ERROR holds the connect's outcome.
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
      }
      // A poll that timed out or failed leaves open false.
      break;
    }
  }
  ::close(fd);
  return open;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool dialLoopbackWithin(int port, int64_t timeoutMs) {
  const sockaddr_in a = loopbackAddress(port);
  return dialWithin(reinterpret_cast<const sockaddr*>(&a), sizeof a, timeoutMs);
}

}  // namespace tolvo::base
