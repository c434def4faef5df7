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

// The first home of the scripts run as root: "tolvo-vpn" in the user's runtime folder, when that
// folder is a directory of our user closed to others' writes; else empty.
std::string runtimeScriptFolder(const HostRoots& roots);

// The second: a folder made fresh (mode 0700) for this process in the temporary folder, since a
// fixed name there can be taken first by another user. One per temporary folder for the life of
// the process; empty when it cannot be made.
std::string freshScriptFolder(const HostRoots& roots);

// Removes the fresh folders this process made, with what they hold; the exit road calls it so
// that no run leaves its folder behind.
void removeFreshScriptFolders();

}  // namespace tolvo::host
