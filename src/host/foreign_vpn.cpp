/*
 * Finds other VPN clients and foreign tunnel interfaces on the host and clears them so this client
 * can own the route. Processes are found by scanning the proc root in name order. Each process
 * folder is opened once, and its command line, owner and state are read through that handle, which
 * each hit keeps so that later signals reach the same process. takeoverForeignVPN drives the whole
 * path: it signals the user's own foreign processes, turns the system proxy off, runs the root
 * script through runElevated only when the host is still not clear, then polls until the tunnels
 * are gone.
 */
#include "host/foreign_vpn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "host/elevation.h"
#include "host/preflight.h"
#include "host/script_folder.h"
#include "host/tun_caps.h"

namespace tolvo::host {

using base::Error;
using base::Status;

// Run as root. It stops the listed service and processes and deletes every interface except lo and
// tolvo0 that is named tun or tap or has type 65534. It flushes routing tables 2022 and 2021 and
// removes up to five rules per family that look them up. Every step ignores its own failure, so
// the script always exits 0.
const std::string_view kTakeoverScript = R"SCRIPT(#!/bin/bash
# TOLVO: release Happ / foreign TUN so our client can own the route.
systemctl stop happd.service >/dev/null 2>&1 || true
pkill -f '/opt/happ/bin/tun/sing-box' >/dev/null 2>&1 || true
pkill -f '/opt/happ/bin/core/xray' >/dev/null 2>&1 || true
pkill -f '/opt/happ/bin/Happ' >/dev/null 2>&1 || true
for iface in /sys/class/net/*; do
  name=$(basename "$iface")
  case "$name" in
    lo|tolvo0) continue ;;
    tun*|tap*)
      ip link set "$name" down >/dev/null 2>&1 || true
      ip link delete "$name" >/dev/null 2>&1 || true
      ;;
  esac
  # Linux TUN type 65534
  if [ -f "$iface/type" ]; then
    typ=$(cat "$iface/type" 2>/dev/null || true)
    if [ "$typ" = "65534" ] && [ "$name" != "tolvo0" ]; then
      ip link set "$name" down >/dev/null 2>&1 || true
      ip link delete "$name" >/dev/null 2>&1 || true
    fi
  fi
done
for t in 2022 2021; do
  ip route flush table "$t" >/dev/null 2>&1 || true
  ip -6 route flush table "$t" >/dev/null 2>&1 || true
  for _ in 1 2 3 4 5; do
    ip rule del lookup "$t" >/dev/null 2>&1 || break
  done
  for _ in 1 2 3 4 5; do
    ip -6 rule del lookup "$t" >/dev/null 2>&1 || break
  done
done
exit 0
)SCRIPT";

namespace {

// The pause between SIGTERM and SIGKILL for the user's own processes.
constexpr int64_t kTermToKillMs = 50;
// The window after the root step, checked every 200 ms, so about 40 checks before giving up.
constexpr int64_t kSettleMs = 8000;
constexpr int64_t kSettleStepMs = 200;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Empty when the folder cannot be opened; sorting makes every scan visit entries in the same
// order.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Empty when the file cannot be opened. A read interrupted by a signal is retried, and reading
// stops at end of file, on error, or once more than 1 MiB has arrived.
std::string readAt(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::string readLinkAt(int dirfd, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
}

// Only names made of digits with no leading zero count: "0", "012" and "12a" give -1, as does a
// value too big for int.
int parsePid(const std::string& name) {
  if (name.empty() || name[0] < '1' || name[0] > '9') return -1;
  int v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc{} || p != name.data() + name.size()) return -1;
  return v;
}

// The first field after "Uid:" is the real uid: "Uid:\t1000\t1000\t1000\t1000" gives 1000. No such
// line, or a malformed one, gives -1.
int uidFromStatus(const std::string& status) {
  for (const auto& line : base::split(status, '\n')) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::vector<std::string> fields = base::splitFields(line);
    if (fields.size() < 2) return -1;
    int v = -1;
    auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), v);
    if (ec != std::errc{} || p != fields[1].data() + fields[1].size()) return -1;
    return v;
  }
  return -1;
}

// Whether the process behind a /proc handle still runs: its stat reads, and it is no zombie.
bool processRunning(int dirfd) {
  // The command name sits in parentheses and may itself hold ')', so the last ')' is used. The
  // state letter is two characters after it: "12 (a) b) S 1" yields 'S'. An unreadable stat counts
  // as not running.
  const std::string stat = readAt(dirfd, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What a process runs: its first argument, else its executable. Our own programs never count.
ForeignVPNClass classifyProcess(int dirfd, std::string_view rawCmdline) {
  // The first argument ends in a space, from its NUL, so patterns that end in a space match a bare
  // program path.
  std::string program = programOfCmdline(rawCmdline);
  if (contains(program, "tolvo")) return {};
  ForeignVPNClass c = classifyForeignVPNCmd(program);
  if (!c.label.empty()) return c;
  std::string exe = readLinkAt(dirfd, "exe");
  if (exe.empty()) return {};
  // A space is appended to the lowercased executable path so it takes the same shape as the first
  // argument.
  return classifyForeignVPNCmd(base::toLower(exe) + " ");
}

// Clear means no foreign tunnel interface, and each foreign process found is an idle daemon.
bool isClear(const HostRoots& roots) {
  if (!foreignTunNames(roots).empty()) return false;
  for (const auto& h : listForeignVPNProcesses(roots))
    if (!h.idleDaemon) return false;
  return true;
}

base::Clock& clockOf(const TakeoverOptions& opts) {
  return opts.clock ? *opts.clock : base::systemClock();
}

}  // namespace

// Order matters: the daemon checks come before the broader path checks, so a daemon path is
// labelled as an idle daemon. contains looks at cmd as given, while endsWith uses the trimmed
// copy, so a trailing space still matches an ending.
ForeignVPNClass classifyForeignVPNCmd(std::string_view cmd) {
  const std::string t = base::trim(cmd);
  if (contains(cmd, "tolvo")) return {};
  if (contains(cmd, "/opt/happ/bin/happd")) return {"Happ", true};
  if (endsWith(t, "/bin/happd")) return {"Happ", true};
  if (contains(cmd, " happd") && !contains(cmd, "/opt/happ/bin/")) return {"Happ", true};
  if (contains(cmd, "/opt/happ/") || contains(cmd, "/bin/happ ")) return {"Happ", false};
  if (endsWith(t, "/bin/happ")) return {"Happ", false};
  if (contains(cmd, "sing-box")) return {"sing-box", false};
  if (contains(cmd, "nekoray") || contains(cmd, "nekobox")) return {"Nekoray", false};
  if (contains(cmd, "clash-meta") || contains(cmd, "mihomo") || contains(cmd, "clash-verge"))
    return {"Clash", false};
  if (contains(cmd, "v2rayn") || contains(cmd, "v2raya")) return {"v2ray", false};
  return {};
}

// NULs become spaces and everything is lowercased: "A\0-B\0" becomes "a -b ".
std::string prepareCmdline(std::string_view raw) {
  std::string s(raw);
  std::replace(s.begin(), s.end(), '\0', ' ');
  return base::toLower(s);
}

// Keeps the first argument with its NUL, so "/usr/bin/X\0-c\0" gives "/usr/bin/x ". A command line
// without any NUL is taken whole.
std::string programOfCmdline(std::string_view raw) {
  size_t nul = raw.find('\0');
  if (nul == std::string_view::npos) return prepareCmdline(raw);
  return prepareCmdline(raw.substr(0, nul + 1));
}

namespace {

// The processes that classify names (a label; "" passes over), each with its handle.
template <class Classify>
std::vector<foreignVPNHit> scanProcesses(const HostRoots& roots, Classify classify) {
  std::vector<foreignVPNHit> hits;
  for (const auto& name : sortedEntries(roots.proc)) {
    int pid = parsePid(name);
    // Skips pid 1 and names that are not pids.
    if (pid <= 1) continue;
    // The directory is opened first and everything is read through it, so the handle, the
    // command line and the owner all belong to one process.
    int dirfd = ::open(base::joinPath(roots.proc, name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) continue;
    ProcHandle handle(dirfd);
    std::string raw = readAt(dirfd, "cmdline");
    // An empty command line means a kernel thread or a process that has already gone.
    if (raw.empty()) continue;
    ForeignVPNClass c = classify(dirfd, raw);
    if (c.label.empty()) continue;
    // The handle moves into the hit, so the hit can still send signals to this process after the
    // scan.
    hits.push_back({pid, std::move(c.label), c.idleDaemon, std::move(handle)});
  }
  return hits;
}

}  // namespace

std::vector<foreignVPNHit> listForeignVPNProcesses(const HostRoots& roots) {
  return scanProcesses(roots, classifyProcess);
}

// An interface counts only when its type file reads. It counts if that type is 65534 or its name
// starts with tun or tap.
std::vector<std::string> foreignTunNames(const HostRoots& roots) {
  std::vector<std::string> out;
  for (const auto& name : sortedEntries(roots.sysNet)) {
    if (name == "tolvo0" || name == "lo") continue;
    auto type = base::readFile(roots.sysNet + "/" + name + "/type", 4096);
    if (!type) continue;
    if (base::trim(*type) == "65534" || name.rfind("tun", 0) == 0 || name.rfind("tap", 0) == 0)
      out.push_back(name);
  }
  return out;
}

// The label of the first active foreign process in scan order, else the first foreign tunnel name,
// else empty.
std::string foreignVPNProcess(const HostRoots& roots) {
  for (const auto& h : listForeignVPNProcesses(roots))
    if (!h.idleDaemon) return h.label;
  auto tuns = foreignTunNames(roots);
  return tuns.empty() ? std::string{} : tuns.front();
}

bool foreignConflict(const HostRoots& roots) {
  return !isClear(roots);
}

int processUID(int pid, const HostRoots& roots) {
  auto status = base::readFile(roots.proc + "/" + std::to_string(pid) + "/status", 1 << 20);
  if (!status) return -1;
  return uidFromStatus(*status);
}

// Unlike the scan, this looks at the whole command line. Our own processes come first, then the
// classifier, then broader substrings.
std::string processVPNHint(int pid, const HostRoots& roots) {
  auto raw = base::readFile(roots.proc + "/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!raw || raw->empty()) return {};
  std::string cmd = prepareCmdline(*raw);
  if (contains(cmd, "tolvo")) return "TOLVO";
  if (auto c = classifyForeignVPNCmd(cmd); !c.label.empty()) return c.label;
  if (contains(cmd, "happ")) return "Happ";
  if (contains(cmd, "xray")) return "другой xray";
  return {};
}

bool sendHitSignal(const foreignVPNHit& hit, int sig) {
  // Only through the handle: a bare pid may by now name another process.
  if (hit.proc.fd() < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, hit.proc.fd(), sig, nullptr, 0) == 0;
}

std::vector<std::string> defaultAskPassPrograms() {
  return {"/usr/libexec/openssh/ssh-askpass", "/usr/bin/ssh-askpass", "/usr/bin/ksshaskpass",
          "/usr/bin/lxqt-openssh-askpass"};
}

// Only non-daemon foreign processes owned by the current uid are signalled. Each gets SIGTERM,
// then SIGKILL after the pause whether or not it has exited.
void stopUserForeignVPNProcesses(const TakeoverOptions& opts) {
  const int uid = static_cast<int>(::getuid());
  base::Clock& clock = clockOf(opts);
  for (const auto& hit : listForeignVPNProcesses(opts.roots)) {
    if (hit.idleDaemon) continue;
    if (uidFromStatus(readAt(hit.proc.fd(), "status")) != uid) continue;
    opts.sendSignal(hit, SIGTERM);
    clock.sleepFor(kTermToKillMs);
    opts.sendSignal(hit, SIGKILL);
  }
}

std::vector<foreignVPNHit> listLeftoverCores(const std::string& exe, const HostRoots& roots) {
  const int uid = static_cast<int>(::getuid());
  return scanProcesses(roots, [&](int dirfd, const std::string& raw) {
    const std::vector<std::string> argv = base::split(raw, '\0');
    // A leftover core runs exactly exe with "run" as its first argument, belongs to the current
    // uid, and is not a zombie.
    if (argv.size() < 2 || argv[0] != exe || argv[1] != "run") return ForeignVPNClass{};
    if (uidFromStatus(readAt(dirfd, "status")) != uid || !processRunning(dirfd)) return ForeignVPNClass{};
    return ForeignVPNClass{"TOLVO", false};
  });
}

// Sends SIGTERM to all of them, then polls every 50 ms for up to termMs (1000 ms gives at most 20
// waits), then kills those still running. The count returned is of cores found, not of cores
// killed.
int stopLeftoverCores(const std::string& exe, const TakeoverOptions& opts, int64_t termMs) {
  auto hits = listLeftoverCores(exe, opts.roots);
  for (const auto& h : hits) opts.sendSignal(h, SIGTERM);
  base::Clock& clock = clockOf(opts);
  auto anyRunning = [&] {
    return std::any_of(hits.begin(), hits.end(),
                       [](const foreignVPNHit& h) { return processRunning(h.proc.fd()); });
  };
  for (int64_t waited = 0; waited < termMs && anyRunning(); waited += 50) clock.sleepFor(50);
  for (const auto& h : hits)
    if (processRunning(h.proc.fd())) opts.sendSignal(h, SIGKILL);
  return static_cast<int>(hits.size());
}

Status stopForeignVPNElevated(const TakeoverOptions& opts) {
  auto folder = ensureScriptFolder(opts.roots);
  if (!folder) return folder.error();
  auto script = writeFreshScript(*folder, "takeover-vpn.sh", kTakeoverScript);
  if (!script) return script.error();
  // The script is removed when this function returns, on every path.
  RemoveOnExit removeScript(*script);

  ElevatedRun run{.pkexecCommands = {{"/bin/bash", *script}},
                  .sudoCommand = {"/bin/bash", *script},
                  .askPass = [&] { return findAskPass(opts.askPassPrograms, opts.roots); },
                  .doneAnyway = [&] { return isClear(opts.roots); }};
  if (runElevated(run)) return {};
  return Error("нужен пароль root (pkexec/sudo)");
}

Status takeoverForeignVPN(const TakeoverOptions& opts) {
  const HostRoots& roots = opts.roots;
  base::Clock& clock = clockOf(opts);
  const std::string holder = foreignVPNProcess(roots);
  // Only an idle daemon and no tunnel: nothing to take over.
  if (holder.empty() && foreignTunNames(roots).empty()) return {};

  stopUserForeignVPNProcesses(opts);
  if (opts.systemProxyOff) opts.systemProxyOff();
  // Root is asked for only when the user-level steps left the host unclear or ensureLocalPortsFree
  // reports the proxy ports not free.
  if (isClear(roots) && ensureLocalPortsFree({base::kSocksPort, base::kHttpProxyPort}, roots)) return {};

  if (auto root = stopForeignVPNElevated(opts); !root) {
    std::string who = holder;
    if (who.empty()) {
      auto tuns = foreignTunNames(roots);
      who = tuns.empty() ? "другой VPN" : tuns.front();
    }
    return Error(who +
                 " всё ещё держит сеть.\n\nTOLVO может перехватить соединение — нужен пароль root (окно "
                 "pkexec).\nИли вручную: sudo systemctl stop happd\n\n" +
                 root.error().text());
  }

  // The user's processes are stopped again on each check, since they may come back while the root
  // step settles.
  const base::BootTime start = clock.bootNow();
  while (clock.bootNow() - start < kSettleMs) {
    stopUserForeignVPNProcesses(opts);
    if (isClear(roots)) return {};
    clock.sleepFor(kSettleStepMs);
  }
  // After the window, only a remaining tunnel fails the takeover; active processes left alone do
  // not.
  auto tuns = foreignTunNames(roots);
  if (!tuns.empty())
    return Error("не удалось снять чужой туннель " + tuns.front() +
                 ".\nsudo systemctl stop happd && sudo ip link delete " + tuns.front());
  return {};
}

}  // namespace tolvo::host
