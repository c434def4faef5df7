#include "selfupdate/reconcile.h"

#include <dirent.h>
#include <unistd.h>

#include "app/sealed_state.h"
#include "base/build_identity.h"
#include "base/files.h"
#include "base/text.h"
#include "selfupdate/build_location.h"
#include "selfupdate/ota_records.h"
#include "selfupdate/verified_download.h"

namespace tolvo::selfupdate {

std::string updateDir(const std::string& appDir) {
  return base::joinPath(appDir, "update");
}

void cleanupOtaLeftovers(const std::string& exePath, const std::string& updateFolder) {
  if (!exePath.empty()) {
    ::unlink((exePath + ".new").c_str());
    ::unlink((exePath + ".old").c_str());
  }
  if (updateFolder.empty()) return;
  DIR* d = ::opendir(updateFolder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = base::toLower(e->d_name);
    if (name.ends_with(".new") || name == "apply-update.bat")
      ::unlink(base::joinPath(updateFolder, e->d_name).c_str());
  }
  ::closedir(d);
}

void reconcileOta(const std::string& appDir, const std::string& exePath, const std::string& identityPath,
                  base::Clock& clock) {
  const std::string dir = updateDir(appDir);
  // Without the folder the records below read as none and writing them fails on its own.
  (void)base::ensureDir(dir, 0700);
  cleanupOtaLeftovers(exePath, dir);
  // Missing, or there but unreadable (a passing I/O fault, a file of another user): no record, and
  // one that cannot be read is not ours to delete either.
  auto text = readOtaPendingText(dir);
  if (!text) return;
  auto pending = parseOtaPending(*text);
  if (!pending || base::trim(pending->Sha).empty()) {
    clearOtaPending(dir);
    return;
  }
  if (!identityPath.empty() && fileMatchesSHA(identityPath, pending->Sha)) {
    clearOtaPending(dir);
    clearOtaBackoff(dir);
    return;
  }
  if (pending->Version >= 1 && pending->Version <= base::kVersionCode) {
    clearOtaPending(dir);
    clearOtaBackoff(dir);
    return;
  }
  markOtaBackoff(dir, pending->Sha, clock);
}

void reconcileOtaOnStartup(base::Clock& clock) {
  std::string identity = identityExecutablePath();
  reconcileOta(app::appDir(), currentExecutablePath(), identity, clock);
}

}  // namespace tolvo::selfupdate
