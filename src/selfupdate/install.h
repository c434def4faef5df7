// Puts a verified payload in place of the running build and arranges its start once this
// process has ended: an AppImage beside its target, moved over it by the relaunch script; a bare
// executable swapped at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::selfupdate {

inline constexpr int64_t kMaxArchiveEntryBytes = 83'886'080;  // 80 MiB
inline constexpr int64_t kMinAppImageBytes = 262'144;

// Called between the steps of a bare swap with the step's name ("new-written", "old-kept",
// "swapped"); lets a test end the process at each of them.
using InstallStepHook = std::function<void(std::string_view step)>;

base::Status applyLinuxUpdate(const std::string& payload, const std::string& exePath,
                              const InstallStepHook& step = {});
bool isAppImagePayload(const std::string& path);
base::Result<std::string> extractLinuxBinary(const std::string& path);
base::Status applyAppImageUpdate(const std::string& payload, const std::string& target);

// One single-quoted shell word that stands for text literally.
std::string shellQuote(std::string_view text);
std::string linuxRelaunchScript(const std::string& target, const std::string& newFile, pid_t pid, bool move);
base::Status startLinuxRelaunch(const std::string& exePath, pid_t pid);
// Starts /bin/sh with the script in a session of its own, standard streams on /dev/null.
base::Status startShellScript(const std::string& scriptPath);
base::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace tolvo::selfupdate
