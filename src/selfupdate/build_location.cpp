/*
 * Finds where the installed Linux build lives. currentExecutablePath reads /proc/self/exe.
 * identityExecutablePath and resolveAppImagePath lay the APPIMAGE, ARGV0, OWD and HOME values,
 * fixed AppImage names and the remembered appimage_path file over that path, and refuse paths
 * inside an AppImage mount. resolveWritableAppImagePath then tests the chosen path with a real
 * write in its folder, falling back to a folder under HOME that it creates when needed. Every call
 * reads the environment and disk afresh, and nothing is kept between calls.
 */
#include "selfupdate/build_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/sealed_state.h"
#include "base/files.h"
#include "base/text.h"
#include "host/autostart.h"
#include "selfupdate/linuxota/linuxota.h"

namespace tolvo::selfupdate {
namespace {

// Trimmed, so a variable that is set but blank reads the same as an unset one: empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::trim(v) : std::string();
}

// An empty path, a failed stat or a folder gives false; stat follows symbolic links, so a link to
// a file passes.
bool isFileEntry(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string resolvedExecutableOfLink(const std::string& exeLink) {
  const std::string path = host::executableOfLink(exeLink);
  if (path.empty()) return {};
  std::error_code ec;
  // canonical needs the file to exist; when it fails the unresolved path is returned rather than
  // nothing.
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string currentExecutablePath() {
  return resolvedExecutableOfLink("/proc/self/exe");
}

std::string rememberedAppImage() {
  // Reads the hint that applyAppImageUpdate writes, at most 64 KiB of it.
  auto text = base::readFile(base::joinPath(app::appDir(), "appimage_path"), 64 * 1024);
  if (!text) return {};
  std::string p = base::trim(*text);
  if (p.empty() || linuxota::IsReadOnlyMount(p) || !isFileEntry(p)) return {};
  return p;
}

std::string identityExecutablePath() {
  std::string exe = currentExecutablePath();
  // An on-disk AppImage named by the environment wins over the running file, which inside an
  // AppImage is a file in the mount rather than the image itself.
  if (auto p = linuxota::PreferDiskPath(exe, env("APPIMAGE"), env("ARGV0")); !p.empty()) return p;
  // A bare executable is its own identity: an AppImage remembered from an earlier install would
  // otherwise answer for it and hide the updates meant for it.
  if (runningInsideAppImage(exe))
    if (auto p = rememberedAppImage(); !p.empty()) return p;
  return exe;
}

bool runningInsideAppImage(const std::string& exePath) {
  return linuxota::RunningInsideAppImage(exePath, env("APPIMAGE"));
}

std::string resolveAppImagePath(const std::string& exePath) {
  // APPIMAGE counts only when TrustedAppImage accepts it and it names an existing non-folder
  // outside a mount.
  if (auto v = linuxota::TrustedAppImage(exePath, env("APPIMAGE"));
      !v.empty() && !linuxota::IsReadOnlyMount(v) && isFileEntry(v))
    return v;
  if (auto p = appImageInstallPath(); !p.empty() && !linuxota::IsReadOnlyMount(p)) return p;
  // Last resort: the running file itself when its name ends in .appimage.
  if (linuxota::isAppImageName(exePath) && !linuxota::IsReadOnlyMount(exePath)) return exePath;
  return {};
}

std::string appImageInstallPath() {
  // ARGV0 is made absolute against the current working folder; if that fails it is used as given.
  if (std::string argv0 = env("ARGV0"); linuxota::isAppImageName(argv0)) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(argv0, ec);
    std::string p = ec ? argv0 : abs.string();
    if (isFileEntry(p) && !linuxota::IsReadOnlyMount(p)) return p;
  }
  // OWD is tried with the x86_64 name first, then the aarch64 name.
  if (std::string owd = env("OWD"); !owd.empty())
    for (const char* name : {kAppImageX64, kAppImageArm64})
      if (std::string p = base::joinPath(owd, name); isFileEntry(p)) return p;
  if (std::string home = env("HOME"); !home.empty()) {
    // Paths relative to HOME, tried in this order; the first existing non-folder wins.
    static const char* const places[] = {
        "TOLVO-VPN-x86_64.AppImage",
        "TOLVO-VPN-aarch64.AppImage",
        "Applications/TOLVO-VPN-x86_64.AppImage",
        "Applications/TOLVO-VPN-aarch64.AppImage",
        ".local/bin/TOLVO-VPN-x86_64.AppImage",
        ".local/bin/TOLVO-VPN-aarch64.AppImage",
        "Загрузки/TOLVO-VPN-x86_64.AppImage",
        "Downloads/TOLVO-VPN-x86_64.AppImage",
    };
    for (const char* rel : places)
      if (std::string p = base::joinPath(home, rel); isFileEntry(p)) return p;
  }
  return rememberedAppImage();
}

// An actual write, not a permission check, also catches a file system mounted read-only;
// O_NOFOLLOW makes open fail on a link at the probe's name instead of writing through it.
bool pathWritableForReplace(const std::string& path) {
  if (path.empty() || linuxota::IsReadOnlyMount(path)) return false;
  std::string parent = base::dirName(path);
  if (!isFolder(parent)) return false;
  std::string probe = base::joinPath(parent, ".tolvo-ota-write-probe");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = base::writeAll(fd, "ok");
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

std::string homeAppImageCandidate() {
  std::string home = env("HOME");
  if (home.empty()) return {};
  // Tries ~/Applications, ~/.local/bin, then HOME itself; the first folder where the x86_64 name
  // can be written wins.
  for (const std::string& folder :
       {base::joinPath(home, "Applications"), base::joinPath(home, ".local/bin"), home}) {
    std::error_code ec;
    // A folder the user already has keeps its own mode.
    if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0755);
    if (std::string p = base::joinPath(folder, kAppImageX64); pathWritableForReplace(p)) return p;
  }
  // With nothing writable the HOME path is still returned; applyAppImageUpdate then finds it equal
  // to its target and reports that it has no write access.
  return base::joinPath(home, kAppImageX64);
}

std::string resolveWritableAppImagePath(const std::string& exePath) {
  // The resolved path is used only if its folder passes the write probe; otherwise a HOME location
  // is chosen.
  if (auto p = resolveAppImagePath(exePath); !p.empty() && pathWritableForReplace(p)) return p;
  return homeAppImageCandidate();
}

}  // namespace tolvo::selfupdate
