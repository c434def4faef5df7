#include "host/preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace tolvo::host {

using base::Error;
using base::Status;

namespace {

constexpr int64_t kPollStepMs = 100;
// Loopback answers at once; the bound only keeps a jammed listener from stalling the probe.
constexpr int kConnectProbeMs = 100;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Something listens on 127.0.0.1:port. Connecting, unlike binding, never takes the port from
// a core that is still opening it.
bool isListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool up = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectProbeMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return up;
}

// The combined output of "ss -lntp", or nothing when it cannot be had.
std::optional<std::string> listListeners() {
  auto r = base::runProgram({"ss", "-lntp"});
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

}  // namespace

Status tryBindLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  // Sockets in TIME_WAIT after a stopped core must not read as a busy port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  Status st;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
    st = Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  ::close(fd);
  return st;
}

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
  for (const auto& line : linesWithPort(*out, port))
    if (int pid = ssLinePID(line); pid > 0) return pid;
  return 0;
}

std::string portHolderHint(int port, const HostRoots& roots) {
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
    size_t at = line.find(kUsers);
    if (at == std::string::npos) continue;
    size_t from = at + kUsers.size();
    size_t to = line.find('"', from);
    if (to != std::string::npos && to > from) return line.substr(from, to - from);
  }
  return {};
}

Status ensureLocalPortsFree(const std::vector<int>& ports, const HostRoots& roots) {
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

Status confirmProxyPorts(int64_t limitMs, base::Clock* clock) {
  base::Clock& c = clock ? *clock : base::systemClock();
  const int64_t start = c.nowMs();
  while (c.nowMs() - start < limitMs) {
    if (isListening(base::kSocksPort) && isListening(base::kHttpProxyPort)) return {};
    c.sleepFor(kPollStepMs);
  }
  bool socks = isListening(base::kSocksPort);
  bool http = isListening(base::kHttpProxyPort);
  if (socks && http) return {};
  if (socks)
    return Error("xray не слушает HTTP :" + std::to_string(base::kHttpProxyPort) +
                 " — порт свободен после старта");
  return Error("xray не слушает SOCKS :" + std::to_string(base::kSocksPort) +
               " — порт свободен после старта");
}

Status confirmTunIface(int64_t limitMs, const HostRoots& roots, base::Clock* clock) {
  base::Clock& c = clock ? *clock : base::systemClock();
  const std::string iface = base::joinPath(roots.sysNet, "tolvo0");
  const int64_t start = c.nowMs();
  while (c.nowMs() - start < limitMs) {
    if (base::pathExists(iface)) return {};
    c.sleepFor(kPollStepMs);
  }
  return Error("интерфейс tolvo0 не поднялся");
}

}  // namespace tolvo::host
