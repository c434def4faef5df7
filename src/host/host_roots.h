// Where the host functions look: the real system by default, a test's own tree otherwise.
#pragma once

#include <string>

namespace tolvo::host {

struct HostRoots {
  std::string proc = "/proc";
  std::string sysNet = "/sys/class/net";
  // The temporary folder; empty means TMPDIR, or "/tmp" when that is unset or empty.
  std::string temp;
  // The user's private runtime folder; empty means XDG_RUNTIME_DIR.
  std::string runtime;
};

// The temporary folder that roots name, resolved.
std::string tempRoot(const HostRoots& roots);

// The home of the scripts run as root: "tolvo-vpn" in the user's runtime folder, else a folder
// made fresh (mode 0700) for this process in the temporary folder, since a fixed name there can be
// taken first by another user. Empty when neither can be had.
std::string scriptFolderPath(const HostRoots& roots);

}  // namespace tolvo::host
