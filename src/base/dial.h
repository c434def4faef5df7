// A TCP connect with a time limit of its own, for probes that must not wait on the system's
// connect time-out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace tolvo::base {

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// Opens a TCP connection to addr within timeoutMs and closes it at once; true when it opened.
// A signal that interrupts the wait does not shorten it.
bool dialWithin(const sockaddr* addr, socklen_t len, int64_t timeoutMs);

// The same for 127.0.0.1:port.
bool dialLoopbackWithin(int port, int64_t timeoutMs);

}  // namespace tolvo::base
