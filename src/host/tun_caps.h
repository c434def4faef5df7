// TUN mode: the core executable needs cap_net_admin and cap_net_raw, granted once as root; and
// the interface and policy routes a stopped core may leave behind are cleared away.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/foreign_vpn.h"
#include "host/host_roots.h"

namespace tolvo::host {

inline constexpr const char* kTunCapText = "cap_net_admin,cap_net_raw+ep";

struct TunCapsOptions {
  std::vector<std::string> setcapCandidates = {"/usr/sbin/setcap", "/sbin/setcap", "setcap"};
  std::vector<std::string> askPassPrograms = defaultAskPassPrograms();
  HostRoots roots;  // the temporary folder for askpass.sh
};

// The core executable inside the application folder: xray/xray.
std::string coreExecutable(const std::string& appDir);

// True when the core exists and has the capability. getcap's answer is kept per core file
// (device, inode, change time) and asked again only when that moved.
bool tunCapsReady(const std::string& appDir);

// getcap succeeds on path and the capabilities it prints after the path include cap_net_admin.
bool hasNetAdminCap(const std::string& path);

base::Status ensureTunCaps(const std::string& appDir, const TunCapsOptions& opts = {});
base::Status applyTunCaps(const std::string& exe, const TunCapsOptions& opts = {});

// A graphical password program for sudo -A: a known ssh-askpass, else askpass.sh written over
// zenity or kdialog; empty when there is none.
std::string findAskPass(const std::vector<std::string>& programs = defaultAskPassPrograms(),
                        const HostRoots& roots = {});

// Installs the core (ensureCore, the core provisioning) and grants it the TUN capabilities.
// Gives the status text to show.
base::Result<std::string> prepareTunAtStartup(
    const std::string& appDir, const std::function<base::Status(const std::string&)>& ensureCore,
    const TunCapsOptions& opts = {});

// After a core update: grants the capabilities again when the new executable lacks them.
base::Status reapplyTunCapsIfNeeded(const std::string& appDir, const TunCapsOptions& opts = {});

// Removes tolvo0 and the policy routing that our core left in tables 198, 199, 2021 and 2022.
void cleanupLinuxTunIface(const HostRoots& roots = {}, base::Clock* clock = nullptr);
void flushPolicyTableIfOurs(const std::string& table, const HostRoots& roots = {});
void delLookupRules(const std::string& table);

}  // namespace tolvo::host
