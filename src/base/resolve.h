// Name resolution with a time limit. A bare getaddrinfo can block for as long as the system's
// resolver settings allow, which breaks short probe limits.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
};

// Resolves host for port and socket type (SOCK_STREAM or SOCK_DGRAM), in the system resolver's
// order. An address literal is answered at once; a name is looked up on a task of its own, and
// when it takes longer than timeoutMs the call gives a Timeout error while the look-up ends by
// itself and its answer is dropped. A timeout of 0 or below waits without limit.
Result<std::vector<ResolvedAddress>> resolveHost(std::string_view host, int64_t port, int socktype,
                                                 int64_t timeoutMs);

}  // namespace tolvo::base
