// Files with exact modes, written through a temporary name and a rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

// Reads a whole file; ErrorKind::NotFound when it does not exist, ErrorKind::TooLarge past maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = std::numeric_limits<size_t>::max());

// Reads a file piece by piece into each, until its end or the first error of the read or of each.
Status readChunks(const std::string& path, const std::function<Status(std::string_view)>& each);

// Writes data to tmpPath (a fresh unique name beside path when empty), fsyncs it, renames it over
// path and fsyncs the folder. The file gets exactly mode, whatever the umask. A caller that names
// tmpPath must keep other writers of that name out.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpPath = {});

// Creates the folder and its missing parents; the folder itself gets exactly mode.
Status ensureDir(const std::string& path, mode_t mode);

bool pathExists(const std::string& path);

// Writes all of data to fd, retrying short and interrupted writes; false on an error.
bool writeAll(int fd, std::string_view data);

// Creates path, which must not exist yet, holding data with exactly mode. Gives 0, or the errno of
// the step that failed; nothing is left behind then, and a name already taken is not touched.
int createNewFile(const std::string& path, std::string_view data, mode_t mode);

// The folder part of a path ("." when there is none).
std::string dirName(const std::string& path);

std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace tolvo::base
