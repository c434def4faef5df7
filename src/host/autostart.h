// The XDG autostart entry that starts the client at desktop log-in.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::host {

// $HOME, or empty when it is unset.
std::string homeFolder();
// The value of an environment variable, or empty.
std::string envValue(const char* name);
// The executable that a /proc exe link names, as the kernel names it but without the " (deleted)"
// mark of a file replaced or removed since it started; empty when the link cannot be read.
std::string executableOfLink(const std::string& exeLink);
// The running executable's path: executableOfLink of /proc/self/exe.
std::string runningExecutable();

// ~/.config/autostart/tolvo-vpn.desktop, or empty without a home folder.
std::string autostartDesktopPath(const std::string& home = homeFolder());

// What the entry launches: the AppImage (from appImage, else the appimage_path file in appDir
// when it names an existing file), else executable with its links resolved. Empty when none.
std::string resolveLaunchPath(const std::string& appDir, const std::string& appImage = envValue("APPIMAGE"),
                              const std::string& executable = runningExecutable());

// The Exec value for a launch path: quoted when the path needs it, "%" doubled. An error for a
// path with a control character, which would break the entry's line structure.
base::Result<std::string> autostartExecValue(const std::string& launchPath);

// The whole entry text for an Exec value.
std::string autostartEntryText(const std::string& execValue);

// Writes (on) or removes (off) the entry.
base::Status setAutostart(bool on, const std::string& appDir, const std::string& home = homeFolder());

bool autostartEnabled(const std::string& home = homeFolder());

}  // namespace tolvo::host
