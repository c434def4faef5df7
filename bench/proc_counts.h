// What the benchmarks count of their own process: threads and open descriptors, from /proc.
#pragma once

#include <dirent.h>

namespace tolvo::bench {

inline int procEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

inline int threadCount() {
  return procEntries("/proc/self/task");
}
// The descriptor that reads the folder counts too.
inline int descriptorEntries() {
  return procEntries("/proc/self/fd");
}

}  // namespace tolvo::bench
