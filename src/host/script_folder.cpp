#include "host/script_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tolvo::host {

using base::Error;
using base::Result;

namespace {

Error notPrivate(const std::string& folder, const std::string& why) {
  return Error("папка " + folder + " не годится для скриптов root: " + why);
}

// mkdir -p with mode 0700 for every folder it has to create.
base::Status makeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) {
      ::chmod(part.c_str(), 0700);
    } else if (errno != EEXIST) {
      return base::systemError("mkdir " + part, errno);
    }
  }
  return {};
}

// Creates folder when it is missing and gives it only when it is a real directory, not a link,
// owned by our user and closed to group and others.
Result<std::string> privateFolder(const std::string& folder) {
  struct stat sb {};
  if (::lstat(folder.c_str(), &sb) != 0) {
    if (errno != ENOENT) return base::systemError("lstat " + folder, errno);
    if (auto made = makeFolders(folder); !made) return made.error();
    if (::lstat(folder.c_str(), &sb) != 0) return base::systemError("lstat " + folder, errno);
  }
  if (S_ISLNK(sb.st_mode)) return notPrivate(folder, "это символическая ссылка");
  if (!S_ISDIR(sb.st_mode)) return notPrivate(folder, "это не каталог");
  if (sb.st_uid != ::geteuid()) return notPrivate(folder, "у неё другой владелец");
  if ((sb.st_mode & 077) != 0) return notPrivate(folder, "она открыта группе или другим");
  return folder;
}

}  // namespace

Result<std::string> ensureScriptFolder(const HostRoots& roots) {
  // A runtime folder that cannot be used is no reason to refuse the work: the fresh folder is as
  // private.
  if (const std::string runtime = runtimeScriptFolder(roots); !runtime.empty())
    if (auto checked = privateFolder(runtime)) return checked;
  const std::string fresh = freshScriptFolder(roots);
  if (fresh.empty()) return Error("нет папки для скриптов root: " + tempRoot(roots));
  return privateFolder(fresh);
}

Result<std::string> writeFreshScript(const std::string& folder, const std::string& name,
                                     std::string_view text) {
  const std::string path = base::joinPath(folder, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::systemError("unlink " + path, errno);
  if (int err = base::createNewFile(path, text, 0700)) return base::systemError("create " + path, err);
  return path;
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tolvo::host
