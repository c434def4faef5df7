#include "host/host_roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/files.h"

namespace tolvo::host {

std::string tempRoot(const HostRoots& roots) {
  if (!roots.temp.empty()) return roots.temp;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::string scriptFolderPath(const HostRoots& roots) {
  std::string runtime = roots.runtime;
  if (runtime.empty()) {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    runtime = r ? r : "";
  }
  if (!runtime.empty()) return base::joinPath(runtime, "tolvo-vpn");
  // One fresh folder per temporary folder for the life of the process.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  const std::string temp = tempRoot(roots);
  std::lock_guard lock(mu);
  auto it = made.find(temp);
  if (it != made.end()) {
    struct stat sb {};
    if (::lstat(it->second.c_str(), &sb) == 0) return it->second;
  }
  std::string tmpl = base::joinPath(temp, "tolvo-vpn-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return {};
  made[temp] = tmpl;
  return tmpl;
}

}  // namespace tolvo::host
