// What the fuzz targets share: a check that stops the run on the spot, the first byte of an input
// as the choice of a reader, and a private folder, walked and emptied without following links, for
// the targets that read and write files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::fuzzkit {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// An input split into the reader it is meant for (one of count) and the bytes that reader gets.
struct Choice {
  unsigned reader = 0;
  std::string_view bytes;
};

inline Choice choose(const uint8_t* data, size_t size, unsigned count) {
  if (size == 0) return {0, {}};
  return {data[0] % count, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

namespace detail {

inline std::vector<std::string> names(int fd) {
  std::vector<std::string> out;
  DIR* d = ::fdopendir(::dup(fd));
  check(d != nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Walks below the folder open as fd, which it owns; gives the folder open again. Only two
// descriptors are open at any depth: a descent closes the parent and comes back through "..".
template <class Visit>
int walk(int fd, std::string& rel, Visit& visit, bool remove) {
  for (const std::string& name : names(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const size_t len = rel.size();
    rel += "/" + name;
    visit(rel, st);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      check(sub >= 0);
      ::close(fd);
      sub = walk(sub, rel, visit, remove);
      fd = ::openat(sub, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(sub);
      check(fd >= 0);
    }
    if (remove) check(::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0);
    rel.resize(len);
  }
  return fd;
}

inline void ignore(const std::string&, const struct stat&) {}

}  // namespace detail

// Calls visit(path below dir with a leading "/", its lstat) for everything below dir, a folder
// before what it holds, and removes each entry after its visit when remove is set. Links are never
// followed; a tree nested past PATH_MAX or the descriptor limit is walked whole.
template <class Visit>
void walkTree(const std::string& dir, Visit visit, bool remove = false) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  check(fd >= 0);
  std::string rel;
  ::close(detail::walk(fd, rel, visit, remove));
}

// A folder of the process's own, made at the first call and removed at exit. It lies in /dev/shm
// where that can be had: the readers under test sync every file they write, and on a disk that
// would bound the run.
class Scratch {
 public:
  static const std::string& dir() {
    static Scratch s;
    return s.path_;
  }

  // Leaves dir() empty.
  static void clear() { walkTree(dir(), detail::ignore, true); }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string tmpl = base + "/tolvo-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    path_ = tmpl;
  }
  ~Scratch() {
    clear();
    ::rmdir(path_.c_str());
  }

  std::string path_;
};

}  // namespace tolvo::fuzzkit
