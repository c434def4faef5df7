// The application folder, its identity files and the sealed state file.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::app {

struct State;

// ".tolvo-vpn-client" in the home folder (HOME, else the password database); the bare name only
// when neither names one. Not created here.
std::string appDir();

// Creates the folder with mode 0700 when missing. Refuses a link, a file, a folder of another user
// or one that others may write to; a folder of ours with looser read rights is tightened to 0700.
base::Status ensureAppDir(const std::string& dir);

// n characters of the 62-character token alphabet from the secure random source.
std::string secretsToken(size_t n);
std::string ensureAPISecret(const std::string& dir);
std::string ensureDeviceID(const std::string& dir);

base::Result<std::string> loadOrCreateStateKey(const std::string& dir);
base::Status sealStateJSON(const std::string& dir, const std::string& plain);
base::Result<std::string> openStateJSON(const std::string& dir);
// The state JSON as it lies on disk, for readers that must change nothing: no migration of a plain
// file and no key made when none exists.
base::Result<std::string> readStateJSON(const std::string& dir);
base::Status saveStateEncrypted(const std::string& dir, const State& s);

}  // namespace tolvo::app
