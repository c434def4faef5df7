#include "host/host_roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"

namespace tolvo::host {
namespace {

std::mutex& freshMu() {
  static std::mutex mu;
  return mu;
}

// Temporary folder -> the folder made in it; guarded by freshMu.
std::map<std::string, std::string>& freshFolders() {
  static auto& made = *new std::map<std::string, std::string>;
  return made;
}

}  // namespace

std::string tempRoot(const HostRoots& roots) {
  if (!roots.temp.empty()) return roots.temp;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::string runtimeScriptFolder(const HostRoots& roots) {
  std::string runtime = roots.runtime;
  if (runtime.empty()) {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    runtime = r ? r : "";
  }
  if (runtime.empty()) return {};
  // A runtime folder inherited from another user (su, sudo -E) is not ours to write scripts in.
  struct stat sb {};
  if (::stat(runtime.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid() ||
      (sb.st_mode & 022) != 0)
    return {};
  return base::joinPath(runtime, "tolvo-vpn");
}

std::string freshScriptFolder(const HostRoots& roots) {
  const std::string temp = tempRoot(roots);
  std::lock_guard lock(freshMu());
  auto& made = freshFolders();
  if (auto it = made.find(temp); it != made.end()) {
    struct stat sb {};
    if (::lstat(it->second.c_str(), &sb) == 0) return it->second;
  }
  std::string tmpl = base::joinPath(temp, "tolvo-vpn-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return {};
  made[temp] = tmpl;
  return tmpl;
}

void removeFreshScriptFolders() {
  std::lock_guard lock(freshMu());
  for (const auto& [temp, folder] : freshFolders()) {
    std::error_code ec;
    // Links inside are removed, never followed.
    std::filesystem::remove_all(folder, ec);
  }
  freshFolders().clear();
}

}  // namespace tolvo::host
