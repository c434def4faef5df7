// Where the host functions look: the real system by default, a test's own tree otherwise.
#pragma once

#include <string>

namespace tolvo::host {

struct HostRoots {
  std::string proc = "/proc";
  std::string sysNet = "/sys/class/net";
  // The temporary folder; empty means TMPDIR, or "/tmp" when that is unset or empty.
  std::string temp;
};

// The temporary folder that roots name, resolved.
std::string tempRoot(const HostRoots& roots);

// "tolvo-vpn" inside the temporary folder: the home of the scripts run as root.
std::string scriptFolderPath(const HostRoots& roots);

}  // namespace tolvo::host
