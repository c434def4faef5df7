// A name server that never answers, for tests of resolution time limits.
#pragma once

namespace tolvo::testkit {

// True when this host lets a process take private mount and network namespaces (as root).
bool canEnterDnsBlackhole();

// Only for a process of its own (a death-test child): moves it into private mount and network
// namespaces where the system resolver asks 127.0.0.1:53 alone, with only loopback up, and binds
// a UDP socket there that takes every query and answers none. Gives that socket, or -1.
int enterDnsBlackhole();

// Waits up to ms for one query on the blackhole socket.
bool blackholeGotQuery(int fd, int ms);

}  // namespace tolvo::testkit
