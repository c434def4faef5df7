#include "kit/dns_blackhole.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace tolvo::testkit {
namespace {

// The mount keeps the file's content; its name is removed at once so nothing is left behind.
bool bindOver(const std::string& dir, const char* name, const std::string& body, const char* target) {
  std::string path = dir + "/" + name;
  // Mode 0644 lets any user read /etc/resolv.conf through the mount.
  if (!base::writeFileAtomic(path, body, 0644)) return false;
  bool ok = mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  // Unlinked whether or not the mount worked.
  unlink(path.c_str());
  return ok;
}

}  // namespace

bool canEnterDnsBlackhole() {
  if (geteuid() != 0) return false;
  // Tries the same unshare in a throwaway process, so the caller's own namespaces stay untouched.
  auto r = base::runProgram({"unshare", "-m", "-n", "true"});
  return r && r->exitCode == 0;
}

int enterDnsBlackhole() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return -1;
  // Nothing mounted here may reach the host's mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  char dir[] = "/tmp/tolvo-dns-XXXXXX";
  if (!mkdtemp(dir)) return -1;
  // Two attempts of 5 s each keep a lookup waiting long enough for resolution time limits to show.
  if (!bindOver(dir, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n",
                "/etc/resolv.conf")) {
    rmdir(dir);
    return -1;
  }
  // Hosts come from files and then DNS only, so no other name-service module answers first.
  bool bound = bindOver(dir, "nsswitch.conf", "hosts: files dns\n", "/etc/nsswitch.conf");
  // The directory can go once both files are unlinked; the mounts keep their content.
  rmdir(dir);
  if (!bound) return -1;

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  // A new network namespace starts with lo down; its flags are read, IFF_UP is added and they are
  // written back.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Queries to the one server resolv.conf names queue on this socket and are never read, so none
  // is answered.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

bool blackholeGotQuery(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN};
  // True when a datagram is waiting; it is not read, so later calls keep seeing the same query.
  return poll(&p, 1, ms) == 1;
}

}  // namespace tolvo::testkit
