#include "host/host_roots.h"

#include <cstdlib>

#include "base/files.h"

namespace tolvo::host {

std::string tempRoot(const HostRoots& roots) {
  if (!roots.temp.empty()) return roots.temp;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::string scriptFolderPath(const HostRoots& roots) {
  return base::joinPath(tempRoot(roots), "tolvo-vpn");
}

}  // namespace tolvo::host
