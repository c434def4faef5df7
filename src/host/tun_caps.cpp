#include "host/tun_caps.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "host/script_folder.h"

namespace tolvo::host {

using base::Error;
using base::Result;
using base::Status;

namespace {

// A password prompt stays open for as long as the user takes.
constexpr int64_t kPromptLimitMs = 7LL * 24 * 3600 * 1000;

bool granted(const std::vector<std::string>& argv, std::vector<std::string> extraEnv,
             const std::string& exe) {
  auto r = base::runProgram(argv, {.timeoutMs = kPromptLimitMs, .extraEnv = std::move(extraEnv)});
  if (r.ok() && r->exitCode == 0) return true;
  return hasNetAdminCap(exe);
}

std::string combined(const base::RunResult& r) {
  return r.out + r.err;
}

}  // namespace

std::string coreExecutable(const std::string& appDir) {
  return base::joinPath(base::joinPath(appDir, "xray"), "xray");
}

bool hasNetAdminCap(const std::string& path) {
  auto r = base::runProgram({"getcap", path});
  if (!r.ok() || r->exitCode != 0) return false;
  // getcap prints the path and then the capabilities: only the latter may count, whatever
  // the path is called.
  std::string out = base::trim(combined(*r));
  if (out.rfind(path, 0) != 0) return false;
  return base::toLower(out.substr(path.size())).find("cap_net_admin") != std::string::npos;
}

bool tunCapsReady(const std::string& appDir) {
  const std::string exe = coreExecutable(appDir);
  return base::pathExists(exe) && hasNetAdminCap(exe);
}

Status applyTunCaps(const std::string& exe, const TunCapsOptions& opts) {
  const std::string onPath = base::lookPath("setcap");
  for (const auto& cand : opts.setcapCandidates) {
    std::string setcap;
    if (cand.find('/') != std::string::npos) {
      if (!base::pathExists(cand)) continue;
      setcap = cand;
    } else {
      setcap = base::lookPath(cand);
      if (setcap.empty()) continue;
    }
    if (base::lookPath("pkexec").empty()) continue;
    if (granted({"pkexec", setcap, kTunCapText, exe}, {}, exe)) return {};
  }
  if (std::string askPass = findAskPass(opts.askPassPrograms, opts.roots);
      !askPass.empty() && !onPath.empty()) {
    if (granted({"sudo", "-A", onPath, kTunCapText, exe}, {"SUDO_ASKPASS=" + askPass}, exe)) return {};
  }
  if (!onPath.empty() && granted({"sudo", "-n", onPath, kTunCapText, exe}, {}, exe)) return {};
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
  (void)base::runProgram({"ip", "link", "set", "tolvo0", "down"});
  (void)base::runProgram({"ip", "link", "del", "tolvo0"});
  for (const char* t : {"198", "199", "2021", "2022"}) flushPolicyTableIfOurs(t, roots);
  (clock ? *clock : base::systemClock()).sleepFor(50);
}

}  // namespace tolvo::host
