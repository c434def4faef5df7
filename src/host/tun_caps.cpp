#include "host/tun_caps.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "host/elevation.h"
#include "host/script_folder.h"

namespace tolvo::host {

using base::Error;
using base::Result;
using base::Status;

namespace {

std::string combined(const base::RunResult& r) {
  return r.out + r.err;
}

}  // namespace

std::string coreExecutable(const std::string& appDir) {
  return base::joinPath(base::joinPath(appDir, "xray"), "xray");
}

namespace {

// getcap's answer for path; nothing when getcap could not answer (missing, failed, killed or out of
// time), which says nothing about the file.
std::optional<bool> askNetAdminCap(const std::string& path) {
  auto r = base::runProgram({"getcap", path});
  if (!r.ok() || r->timedOut || r->exitCode != 0) return std::nullopt;
  // getcap prints the path and then the capabilities: only the latter may count, whatever
  // the path is called.
  std::string out = base::trim(combined(*r));
  if (out.rfind(path, 0) != 0) return false;
  return base::toLower(out.substr(path.size())).find("cap_net_admin") != std::string::npos;
}

}  // namespace

bool hasNetAdminCap(const std::string& path) {
  return askNetAdminCap(path).value_or(false);
}

bool tunCapsReady(const std::string& appDir) {
  const std::string exe = coreExecutable(appDir);
  struct stat sb {};
  if (::stat(exe.c_str(), &sb) != 0) return false;
  // The state reply asks on every poll; getcap runs only when the file is another one or its
  // change time moved, as a capability change moves it.
  struct Answer {
    dev_t dev;
    ino_t ino;
    timespec ctime;
    bool has;
  };
  static std::mutex mu;
  static std::map<std::string, Answer> answers;
  auto same = [&](const Answer& a) {
    return a.dev == sb.st_dev && a.ino == sb.st_ino && a.ctime.tv_sec == sb.st_ctim.tv_sec &&
           a.ctime.tv_nsec == sb.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lock(mu);
    if (auto it = answers.find(exe); it != answers.end() && same(it->second)) return it->second.has;
  }
  const std::optional<bool> has = askNetAdminCap(exe);
  // A getcap that could not answer is asked again at the next poll.
  if (!has) return false;
  std::lock_guard lock(mu);
  answers[exe] = {sb.st_dev, sb.st_ino, sb.st_ctim, *has};
  return *has;
}

Status applyTunCaps(const std::string& exe, const TunCapsOptions& opts) {
  ElevatedRun run;
  for (const auto& cand : opts.setcapCandidates) {
    const std::string setcap =
        cand.find('/') != std::string::npos ? (base::pathExists(cand) ? cand : "") : base::lookPath(cand);
    if (!setcap.empty()) run.pkexecCommands.push_back({setcap, kTunCapText, exe});
  }
  if (const std::string onPath = base::lookPath("setcap"); !onPath.empty())
    run.sudoCommand = {onPath, kTunCapText, exe};
  run.askPass = [&] { return findAskPass(opts.askPassPrograms, opts.roots); };
  run.doneAnyway = [&] { return hasNetAdminCap(exe); };
  if (runElevated(run)) return {};
  return Error(std::string("нужны права root для режима «весь трафик».\nВведите пароль в окне pkexec или "
                           "вручную:\n  sudo setcap ") +
               kTunCapText + " " + exe);
}

Status ensureTunCaps(const std::string& appDir, const TunCapsOptions& opts) {
  const std::string exe = coreExecutable(appDir);
  if (!base::pathExists(exe)) return Error("xray ещё не скачан");
  if (hasNetAdminCap(exe)) return {};
  if (auto st = applyTunCaps(exe, opts); !st) return st;
  if (hasNetAdminCap(exe)) return {};
  return Error("права не применились к " + exe);
}

std::string findAskPass(const std::vector<std::string>& programs, const HostRoots& roots) {
  for (const auto& p : programs)
    if (base::pathExists(p)) return p;
  auto folder = ensureScriptFolder(roots);
  if (!folder) return {};
  std::string text;
  if (!base::lookPath("zenity").empty())
    text = "#!/bin/sh\nexec zenity --password --title='TOLVO-VPN' 2>/dev/null\n";
  else if (!base::lookPath("kdialog").empty())
    text = "#!/bin/sh\nexec kdialog --password 'TOLVO-VPN: пароль sudo' 2>/dev/null\n";
  else
    return {};
  auto script = writeFreshScript(*folder, "askpass.sh", text);
  return script ? *script : std::string{};
}

Result<std::string> prepareTunAtStartup(const std::string& appDir,
                                        const std::function<Status(const std::string&)>& ensureCore,
                                        const TunCapsOptions& opts) {
  if (ensureCore) {
    if (auto st = ensureCore(appDir); !st) return st.error();
  }
  if (hasNetAdminCap(coreExecutable(appDir))) return std::string("весь трафик: права root уже есть");
  if (auto st = ensureTunCaps(appDir, opts); !st) return st.error();
  return std::string("весь трафик: права root установлены");
}

Status reapplyTunCapsIfNeeded(const std::string& appDir, const TunCapsOptions& opts) {
  const std::string exe = coreExecutable(appDir);
  if (!base::pathExists(exe) || hasNetAdminCap(exe)) return {};
  if (auto st = ensureTunCaps(appDir, opts); !st)
    return Error::wrap("после обновления xray нужны права TUN", st.error());
  return {};
}

void delLookupRules(const std::string& table) {
  const std::vector<std::vector<std::string>> commands = {{"ip", "rule", "del", "lookup", table},
                                                          {"ip", "-6", "rule", "del", "lookup", table}};
  for (const auto& argv : commands) {
    for (int i = 0; i < 3; ++i) {
      auto r = base::runProgram(argv);
      if (!r.ok() || r->exitCode != 0) break;
    }
  }
}

void flushPolicyTableIfOurs(const std::string& table, const HostRoots& roots) {
  auto r = base::runProgram({"ip", "route", "show", "table", table});
  if (!r.ok() || r->exitCode != 0) return;
  std::string out = base::trim(combined(*r));
  if (!out.empty()) {
    // Routes over another device belong to someone else.
    if (out.find("dev tolvo0") == std::string::npos) return;
    // Clean-up is best effort: a table already empty fails to flush.
    (void)base::runProgram({"ip", "route", "flush", "table", table});
    (void)base::runProgram({"ip", "-6", "route", "flush", "table", table});
    delLookupRules(table);
    return;
  }
  // An empty table may be a foreign tunnel's that is about to fill it.
  if (!foreignTunNames(roots).empty()) return;
  delLookupRules(table);
}

void cleanupLinuxTunIface(const HostRoots& roots, base::Clock* clock) {
  // Clean-up is best effort: the interface is often gone already.
  (void)base::runProgram({"ip", "link", "set", "tolvo0", "down"});
  (void)base::runProgram({"ip", "link", "del", "tolvo0"});
  for (const char* t : {"198", "199", "2021", "2022"}) flushPolicyTableIfOurs(t, roots);
  (clock ? *clock : base::systemClock()).sleepFor(50);
}

}  // namespace tolvo::host
