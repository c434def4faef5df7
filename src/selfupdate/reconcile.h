// Settles at start what the last install left: the swap's leftovers, and whether the pending
// install took.
#pragma once

#include <string>

#include "base/clock.h"

namespace tolvo::selfupdate {

// The "update" folder of the application folder.
std::string updateDir(const std::string& appDir);

// Deletes exePath + ".new" and ".old", and the ".new" entries (any case) and "apply-update.bat"
// of the update folder. An empty argument skips its part; errors are ignored.
void cleanupOtaLeftovers(const std::string& exePath, const std::string& updateFolder);

// Runs once at start before anything else reads the update records; never fails.
void reconcileOtaOnStartup(base::Clock& clock = base::systemClock());

// The same with the paths given: the application folder, the running executable and the file
// that identifies the installed build.
void reconcileOta(const std::string& appDir, const std::string& exePath, const std::string& identityPath,
                  base::Clock& clock = base::systemClock());

}  // namespace tolvo::selfupdate
