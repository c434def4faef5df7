/*
 * Provides POSIX file helpers: retried full writes, exclusive creation, chunked and bounded reads,
 * atomic replacement and recursive folder creation. readFile builds on readChunks, which hands 64
 * KiB pieces to a callback and stops at its first error. writeFileAtomic writes a temporary file,
 * fsyncs it, renames it over the target and fsyncs the folder found by dirName. Modes are set with
 * fchmod or chmod after creation, so the umask cannot narrow them.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace tolvo::base {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest, which the loop writes next.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int createNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL fails on an existing name, returning before anything touches it; O_NOFOLLOW refuses a
  // symbolic link as the last component.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The umask must not narrow the mode.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data);
  // Saved before close can overwrite errno.
  int err = errno;
  // A close error counts only when the earlier steps succeeded, so the first failure's errno is
  // the one returned.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return 0;
  ::unlink(path.c_str());
  return err;
}

Status readChunks(const std::string& path, const std::function<Status(std::string_view)>& each) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open " + path, errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read " + path, errno);
    }
    // A read of 0 is the end of the file: success.
    if (n == 0) return {};
    if (Status st = each(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
  }
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  std::string out;
  Status read = readChunks(path, [&](std::string_view piece) -> Status {
    // Checked before appending, so out never exceeds maxBytes: with a limit of 100,000, the second
    // 65,536-byte piece makes 131,072 and fails as TooLarge.
    if (out.size() + piece.size() > maxBytes)
      return Error("read " + path + ": файл слишком большой", ErrorKind::TooLarge);
    out.append(piece);
    return {};
  });
  if (!read) return read.error();
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpPath) {
  std::string tmp = tmpPath;
  int fd;
  if (tmp.empty()) {
    tmp = path + ".tmp-XXXXXX";
    // mkostemp fills in the XXXXXX in place and creates the file with mode 0600; fchmod below sets
    // the requested mode.
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  } else {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (fd < 0) return systemError("create " + tmp, errno);
  auto fail = [&](const std::string& what) {
    // errno is read before close and unlink can change it.
    Error e = systemError(what + " " + tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!writeAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return systemError("close " + tmp, e);
  }
  // The rename replaces path in one step: a reader sees the old content or the new, never a
  // partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return systemError("rename " + tmp, e);
  }
  // The folder's fsync makes the rename itself durable; its failure is ignored because the new
  // content is already in place.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("пустой путь");
  // Each '/' after the first character and the end of the string marks one prefix: "/a/b" creates
  // "/a" with 0755, then "/a/b" with mode.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // An existing part is accepted; only the final path is checked below to be a folder.
    if (::mkdir(part.c_str(), pos == path.size() ? mode : 0755) != 0 && errno != EEXIST)
      return systemError("mkdir " + part, errno);
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return systemError("stat " + path, errno);
  if (!S_ISDIR(sb.st_mode)) return Error("mkdir " + path + ": не каталог");
  // Only the permission bits are compared, and chmod runs only when they differ.
  if ((sb.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return systemError("chmod " + path, errno);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "file" gives ".", "/file" gives "/", and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // A dir that already ends in '/' gets no second slash.
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace tolvo::base
