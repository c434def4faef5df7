// Where the installed build lives: the running executable, the file whose digest identifies the
// installed build, and the AppImage file an update replaces. No function here fails: what cannot
// be read or made gives false or empty.
#pragma once

#include <string>

namespace tolvo::selfupdate {

inline constexpr const char* kAppImageX64 = "TOLVO-VPN-x86_64.AppImage";
inline constexpr const char* kAppImageArm64 = "TOLVO-VPN-aarch64.AppImage";

// The executable that a /proc exe link names (the kernel's mark of a replaced file dropped), with
// symbolic links resolved; unresolved when resolving fails, empty when the link cannot be read.
std::string resolvedExecutableOfLink(const std::string& exeLink);
// The process's own executable: resolvedExecutableOfLink of /proc/self/exe.
std::string currentExecutablePath();
std::string identityExecutablePath();
bool runningInsideAppImage(const std::string& exePath);
std::string resolveAppImagePath(const std::string& exePath);
std::string appImageInstallPath();
// The folder of path takes a new file: a rename there replaces the target.
bool pathWritableForReplace(const std::string& path);
std::string homeAppImageCandidate();
std::string resolveWritableAppImagePath(const std::string& exePath);

// The remembered AppImage ("appimage_path" in the application folder) when it names an existing
// non-folder outside a mount; else empty.
std::string rememberedAppImage();

}  // namespace tolvo::selfupdate
