// Path tests of the installed build that need no file access: AppImage mounts and on-disk
// AppImage names.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::linuxota {

// The path, cleaned lexically, lies under a folder whose name begins with ".mount_".
bool IsReadOnlyMount(std::string_view path);
// The last nine characters are ".appimage" in any case.
bool isAppImageName(std::string_view path);
// The APPIMAGE value (trimmed) when it can be believed: the program runs from an AppImage mount,
// or the value names one of the client's own AppImage files. A value inherited by a bare
// executable from some other AppImage would otherwise make an update overwrite that program.
std::string TrustedAppImage(std::string_view exePath, std::string_view appImageEnv);
bool RunningInsideAppImage(std::string_view exePath, std::string_view appImageEnv);
// The AppImage file on disk that the environment names, or empty.
std::string PreferDiskPath(std::string_view exePath, std::string_view appImageEnv, std::string_view argv0Env);

}  // namespace tolvo::linuxota
