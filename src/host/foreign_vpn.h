// Other VPN clients that hold the network: finding them in /proc and /sys/class/net, and taking
// the network over from them before a connect.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ports.h"
#include "base/unique_fd.h"
#include "host/host_roots.h"
#include "host/system_proxy.h"

namespace tolvo::host {

// A process's /proc directory held open. It pins the very process that the scan read, so a
// signal sent through it can never reach a later process that got the same pid.
class ProcHandle {
 public:
  ProcHandle() = default;
  explicit ProcHandle(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

struct foreignVPNHit {
  int pid = 0;
  std::string label;
  bool idleDaemon = false;  // Happ's background daemon: never a conflict, never signalled
  ProcHandle proc;          // taken at scan time
};

struct ForeignVPNClass {
  std::string label;  // empty: no foreign VPN client
  bool idleDaemon = false;
};

// Classifies a command text that is already lower-cased, its NULs turned into blanks.
ForeignVPNClass classifyForeignVPNCmd(std::string_view cmd);

// A raw /proc cmdline with its NULs turned into blanks, lower-cased.
std::string prepareCmdline(std::string_view raw);

// The program part of a raw /proc cmdline, prepared for the classifier: only its first argument
// (with the blank its NUL became), so a file named after a client in a later argument never counts.
std::string programOfCmdline(std::string_view raw);

std::vector<foreignVPNHit> listForeignVPNProcesses(const HostRoots& roots = {});
std::vector<std::string> foreignTunNames(const HostRoots& roots = {});

// The label of the first foreign client that is no idle daemon, else the first foreign TUN
// interface, else empty.
std::string foreignVPNProcess(const HostRoots& roots = {});
bool foreignConflict(const HostRoots& roots = {});

// The real user id of a process, or -1.
int processUID(int pid, const HostRoots& roots = {});

// A short label for the program behind a pid ("TOLVO", a client label, "Happ", "другой xray"), or empty.
std::string processVPNHint(int pid, const HostRoots& roots = {});

// Sends a signal to a scanned process through its handle; false when it could not be sent.
using SignalSender = std::function<bool(const foreignVPNHit&, int sig)>;
bool sendHitSignal(const foreignVPNHit& hit, int sig);

std::vector<std::string> defaultAskPassPrograms();

struct TakeoverOptions {
  HostRoots roots;
  SignalSender sendSignal = sendHitSignal;
  // Switches the desktop system proxy off (port 10809, bypass on); nothing when empty.
  std::function<void()> systemProxyOff = [] { switchSystemProxyOff(); };
  std::vector<std::string> askPassPrograms = defaultAskPassPrograms();
  base::Clock* clock = nullptr;  // the system clock when null
};

// SIGTERM, 50 ms, SIGKILL to every foreign client of our own user that is no idle daemon.
void stopUserForeignVPNProcesses(const TakeoverOptions& opts = {});

// Takes the network over from foreign clients; the error text is meant for the status line.
base::Status takeoverForeignVPN(const TakeoverOptions& opts = {});

// Runs the fixed takeover script as root through pkexec, then sudo -A, then sudo -n.
base::Status stopForeignVPNElevated(const TakeoverOptions& opts = {});

// Our own cores left running by a client that was killed outright: processes of our user whose
// command line is exe followed by "run" (the tunnel core and probe cores alike).
std::vector<foreignVPNHit> listLeftoverCores(const std::string& exe, const HostRoots& roots = {});

// Ends the leftover cores: SIGTERM, then SIGKILL to those still running after termMs. Gives how
// many there were.
int stopLeftoverCores(const std::string& exe, const TakeoverOptions& opts = {}, int64_t termMs = 2000);

// The fixed script that root runs; no outside text ever enters it.
extern const std::string_view kTakeoverScript;

}  // namespace tolvo::host
