// The private folder for scripts that root runs, and fresh files in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "host/host_roots.h"

namespace tolvo::host {

// The script folder: the runtime one, created (mode 0700) when missing, when it is a real directory,
// not a link, owned by our user and closed to group and others; else the fresh one, checked alike.
base::Result<std::string> ensureScriptFolder(const HostRoots& roots = {});

// Writes name in the checked folder as a newly created file with mode 0700. An old entry of that
// name (a file or a planted link) is removed first and never written through.
base::Result<std::string> writeFreshScript(const std::string& folder, const std::string& name,
                                           std::string_view text);

// Removes a file when it goes out of scope, on every way out of the block.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace tolvo::host
