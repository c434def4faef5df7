/*
 * Pure string tests that tell where the build came from. A path under a folder starting ".mount_"
 * is treated as inside a running AppImage's read-only mount, and a name ending ".appimage" as an
 * image file on disk. TrustedAppImage filters the APPIMAGE value, and both RunningInsideAppImage
 * and PreferDiskPath build on it. An inherited value is ignored unless the process runs from a
 * mount or the file bears the client's own name.
 */
#include "selfupdate/linuxota/linuxota.h"

#include <filesystem>

#include "base/text.h"

namespace tolvo::linuxota {

bool IsReadOnlyMount(std::string_view path) {
  if (path.empty()) return false;
  // Normalising first drops a mount folder that ".." leaves: /tmp/.mount_ab/../app becomes
  // /tmp/app, not a mount.
  std::string clean = std::filesystem::path(std::string(path)).lexically_normal().string();
  return clean.find("/.mount_") != std::string::npos;
}

bool isAppImageName(std::string_view path) {
  return path.size() >= 9 && base::toLower(path.substr(path.size() - 9)) == ".appimage";
}

std::string TrustedAppImage(std::string_view exePath, std::string_view appImageEnv) {
  std::string v = base::trim(appImageEnv);
  if (v.empty()) return {};
  if (IsReadOnlyMount(exePath)) return v;
  std::string name = base::toLower(std::filesystem::path(v).filename().string());
  if (name.starts_with("tolvo-vpn") && isAppImageName(name)) return v;
  return {};
}

bool RunningInsideAppImage(std::string_view exePath, std::string_view appImageEnv) {
  return !TrustedAppImage(exePath, appImageEnv).empty() || IsReadOnlyMount(exePath);
}

std::string PreferDiskPath(std::string_view exePath, std::string_view appImageEnv,
                           std::string_view argv0Env) {
  // The trusted APPIMAGE comes before ARGV0; the first one outside a mount with an .appimage name
  // wins.
  for (const std::string& v : {TrustedAppImage(exePath, appImageEnv), base::trim(argv0Env)}) {
    if (v.empty() || IsReadOnlyMount(v)) continue;
    if (isAppImageName(v)) return v;
  }
  if (!IsReadOnlyMount(exePath) && isAppImageName(exePath)) return std::string(exePath);
  return {};
}

}  // namespace tolvo::linuxota
