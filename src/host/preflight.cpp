/*
 * Checks the network around a core start. Before it, preflightNetForConnect takes over a
 * conflicting foreign VPN, then checks each proxy port by binding it and names the holder through
 * ss output and processVPNHint. After it, confirmProxyPorts and confirmTunIface poll with the
 * given clock until the loopback ports answer or tolvo0 appears, and a stop token ends the wait
 * early. isListenerOf matches the listeners in /proc/net/tcp and tcp6 against a process's socket
 * inodes, or against its user when its descriptors cannot be read.
 */
#include "host/preflight.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "base/dial.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "host/foreign_vpn.h"

namespace tolvo::host {

using base::Error;
using base::Status;

namespace {

constexpr int64_t kPollStepMs = 100;

// The Cancelled kind lets a caller tell a stop request apart from a port or interface that never
// came up.
Error confirmStopped() {
  return Error("ожидание прервано", base::ErrorKind::Cancelled);
}

// Loopback answers at once; the bound only keeps a jammed listener from stalling the probe.
constexpr int kConnectProbeMs = 100;

// Something listens on 127.0.0.1:port. Connecting, unlike binding, never takes the port from
// a core that is still opening it.
bool isListening(int port) {
  return base::dialLoopbackWithin(port, kConnectProbeMs);
}

// The combined output of "ss -lntp", or nothing when it cannot be had.
std::optional<std::string> listListeners() {
  auto r = base::runProgram({"ss", "-lntp"});
  // ss may be missing or fail; either way no holder can be named, rather than a partial list being
  // used.
  if (!r.ok() || r->exitCode != 0) return std::nullopt;
  return r->out + r->err;
}

std::vector<std::string> linesWithPort(const std::string& out, int port) {
  const std::string needle = ":" + std::to_string(port);
  std::vector<std::string> lines;
  for (auto& line : base::split(out, '\n'))
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
  return lines;
}

struct Listener {
  long uid = -1;
  uint64_t inode = 0;
};

// The listening sockets on port, from /proc/net/tcp and tcp6, whose address takes a connect to
// 127.0.0.1: that address itself or an unspecified one.
std::vector<Listener> loopbackListeners(int port, const HostRoots& roots) {
  std::vector<Listener> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto text = base::readFile(roots.proc + table);
    if (!text) continue;
    for (const std::string& line : base::split(*text, '\n')) {
      const auto f = base::splitFields(line);
      // Fields of a /proc/net/tcp row: 1 is the local address:port in hex, 3 the state, 7 the uid,
      // 9 the socket inode.
      if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
      const auto colon = f[1].rfind(':');
      // The port is hex after the last colon, so "0100007F:2A30" gives 0x2A30 = 10800.
      if (colon == std::string::npos || std::strtol(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
      const std::string addr = base::toLower(f[1].substr(0, colon));
      const bool reaches = addr == "0100007f" || addr == "00000000" || addr == std::string(32, '0') ||
                           addr == "0000000000000000ffff00000100007f";
      if (!reaches) continue;
      out.push_back({std::strtol(f[7].c_str(), nullptr, 10), std::strtoull(f[9].c_str(), nullptr, 10)});
    }
  }
  return out;
}

// The inodes of the sockets a process holds; false when its descriptors cannot be read.
bool socketInodes(const std::string& fdDir, std::set<uint64_t>& out) {
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string path = fdDir + "/" + e->d_name;
    // The buffer is zeroed and one byte shorter for readlink, which writes no terminator, so
    // sscanf always sees a C string; "." and ".." fail readlink and are skipped.
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return true;
}

// Running: its stat file is there and it has not ended as a zombie, which holds no socket.
bool isRunning(int pid, const HostRoots& roots) {
  auto stat = base::readFile(roots.proc + "/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name in parentheses may itself hold ')', so the last one is searched; the state
  // letter sits two places after it, Z for zombie and X for dead.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

}  // namespace

bool isListenerOf(int port, int pid, const HostRoots& roots) {
  if (pid <= 0 || !isRunning(pid, roots)) return false;
  const std::vector<Listener> listeners = loopbackListeners(port, roots);
  if (listeners.empty()) return false;
  std::set<uint64_t> own;
  // Every listener must be one of pid's sockets; a single one held elsewhere, for example on tcp6
  // beside pid's tcp socket, means a connect may reach someone else.
  if (socketInodes(roots.proc + "/" + std::to_string(pid) + "/fd", own)) {
    for (const Listener& l : listeners)
      if (!own.count(l.inode)) return false;
    return true;
  }
  // Only the owner is left to go by: the process must be ours, and so must every listener.
  const int uid = processUID(pid, roots);
  if (uid < 0 || static_cast<uid_t>(uid) != ::geteuid()) return false;
  for (const Listener& l : listeners)
    if (l.uid != uid) return false;
  return true;
}

Status tryBindLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::systemError("socket", errno);
  // Sockets in TIME_WAIT after a stopped core must not read as a busy port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = base::loopbackAddress(port);
  Status st;
  // listen is needed as well as bind, since it is the listen that clashes with a live listener on
  // the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
    st = base::systemError("listen tcp 127.0.0.1:" + std::to_string(port), errno);
  ::close(fd);
  return st;
}

// Example: a line holding users:(("xray",pid=1234,fd=3)) gives 1234; no ",pid=" or more than nine
// digits gives 0.
int ssLinePID(std::string_view line) {
  size_t at = line.find(",pid=");
  if (at == std::string_view::npos) return 0;
  int v = 0;
  for (size_t i = at + 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (v > 100'000'000) return 0;
    v = v * 10 + (line[i] - '0');
  }
  return v;
}

int portHolderPID(int port) {
  auto out = listListeners();
  if (!out) return 0;
  // The first line that names a pid wins, so with several holders only one is reported.
  for (const auto& line : linesWithPort(*out, port))
    if (int pid = ssLinePID(line); pid > 0) return pid;
  return 0;
}

std::string portHolderHint(int port, const HostRoots& roots) {
  // The process's own label comes first; the ss text only serves when the pid is unknown or
  // unlabelled.
  if (int pid = portHolderPID(port); pid > 0) {
    if (std::string hint = processVPNHint(pid, roots); !hint.empty()) return hint;
  }
  auto out = listListeners();
  if (!out) return {};
  static const std::string kUsers = "users:((\"";
  for (const auto& line : linesWithPort(*out, port)) {
    std::string low = base::toLower(line);
    if (low.find("happ") != std::string::npos) return "Happ";
    if (low.find("sing-box") != std::string::npos) return "sing-box";
    if (low.find("xray") != std::string::npos) return "другой xray";
    // As a last resort the first quoted program name after users:((" is shown as ss printed it.
    size_t at = line.find(kUsers);
    if (at == std::string::npos) continue;
    size_t from = at + kUsers.size();
    size_t to = line.find('"', from);
    if (to != std::string::npos && to > from) return line.substr(from, to - from);
  }
  return {};
}

Status ensureLocalPortsFree(const std::vector<int>& ports, const HostRoots& roots) {
  // Ports are checked in order and the first busy one returns, so later ports are not looked at.
  for (int port : ports) {
    if (tryBindLocal(port)) continue;
    const std::string p = std::to_string(port);
    if (std::string holder = portHolderHint(port, roots); !holder.empty())
      return Error("порт " + p + " занят (" + holder + "). Нажмите «Вкл» ещё раз или закройте другой VPN");
    return Error("порт " + p + " занят. Нажмите «Вкл» ещё раз или закройте другой VPN");
  }
  return {};
}

Status preflightNetForConnect(const std::string& /*mode*/, const TakeoverOptions& opts) {
  const HostRoots& roots = opts.roots;
  if (foreignConflict(roots)) {
    if (auto st = takeoverForeignVPN(opts); !st) return st;
  }
  // Tunnels are read after the takeover, so one still listed survived it, and its name is put into
  // whichever error fits.
  auto tuns = foreignTunNames(roots);
  auto ports = ensureLocalPortsFree({base::kSocksPort, base::kHttpProxyPort}, roots);
  if (!ports) {
    if (tuns.empty()) return ports;
    return Error("порты заняты другим VPN (" + tuns.front() +
                 ").\nЗакройте его или снова нажмите «Вкл» (нужен пароль root)");
  }
  if (tuns.empty()) return {};
  return Error("чужой туннель " + tuns.front() +
               " всё ещё поднят.\nВведите пароль в окне pkexec при «Вкл», либо: sudo systemctl stop happd");
}

Status confirmProxyPorts(int64_t limitMs, base::Clock* clock, std::stop_token stop) {
  base::Clock& c = clock ? *clock : base::systemClock();
  const base::BootTime start = c.bootNow();
  while (c.bootNow() - start < limitMs) {
    if (isListening(base::kSocksPort) && isListening(base::kHttpProxyPort)) return {};
    if (!c.sleepFor(kPollStepMs, stop)) return confirmStopped();
  }
  // One more probe after the deadline lets a core that came up during the last sleep still count.
  bool socks = isListening(base::kSocksPort);
  bool http = isListening(base::kHttpProxyPort);
  if (socks && http) return {};
  // Only a missing HTTP port is reported as such; when both are missing, the error names SOCKS.
  if (socks)
    return Error("xray не слушает HTTP :" + std::to_string(base::kHttpProxyPort) +
                 " — порт свободен после старта");
  return Error("xray не слушает SOCKS :" + std::to_string(base::kSocksPort) +
               " — порт свободен после старта");
}

Status confirmTunIface(int64_t limitMs, const HostRoots& roots, base::Clock* clock, std::stop_token stop) {
  base::Clock& c = clock ? *clock : base::systemClock();
  // The interface shows as an entry in the sysNet folder, so its existence alone is taken as up.
  const std::string iface = base::joinPath(roots.sysNet, "tolvo0");
  const base::BootTime start = c.bootNow();
  while (c.bootNow() - start < limitMs) {
    if (base::pathExists(iface)) return {};
    if (!c.sleepFor(kPollStepMs, stop)) return confirmStopped();
  }
  return Error("интерфейс tolvo0 не поднялся");
}

}  // namespace tolvo::host
