/*
 * Installs a downloaded Linux update and arranges the restart. applyLinuxUpdate sorts the payload.
 * An AppImage goes to applyAppImageUpdate, which copies it to target.new beside a writable target
 * and leaves the move to a generated shell script. Anything else goes through extractLinuxBinary,
 * which takes a raw ELF or the largest TOLVO-VPN entry of a gzip tar, and is renamed over the
 * executable at once. Either way, a script in the application folder, started in a session of its
 * own, waits for this process to end and then starts the target. The InstallStepHook fires only on
 * the bare-executable path.
 */
#include "selfupdate/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/sealed_state.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "links/core_provision.h"
#include "selfupdate/build_location.h"
#include "selfupdate/linuxota/linuxota.h"
#include "selfupdate/verified_download.h"

namespace tolvo::selfupdate {
namespace {

using base::Error;

bool isElf(std::string_view b) {
  return b.size() >= 4 && b.substr(0, 4) == std::string_view(
                                                "\x7f"
                                                "ELF",
                                                4);
}

bool hasAppImageMark(std::string_view b) {
  // Bytes 8 to 10 lie in the ELF identification padding; the AppImage format puts 'A', 'I' and
  // type 2 there.
  return isElf(b) && b.size() >= 11 && b[8] == 'A' && b[9] == 'I' && b[10] == 2;
}

// Why data does not begin with a gzip member header (magic, deflate method, the fixed ten bytes),
// or nothing.
std::optional<Error> gzipHeaderError(std::string_view data) {
  if (data.size() < 10) return Error("gzip: unexpected EOF");
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8)
    return Error("gzip: invalid header");
  return std::nullopt;
}

// Writes data to path with exactly mode 0755.
base::Status writeExecutable(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes open fail when path is a symbolic link, so the bytes never land on the link's
  // target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return base::systemError("open " + path, errno);
  // fsync before close, so the bytes are on disk before the rename in applyLinuxUpdate makes them
  // the executable.
  bool ok = base::writeAll(fd, data) && ::fsync(fd) == 0;
  // errno is saved before close can overwrite it; a failed close is reported only when the write
  // itself succeeded.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return base::systemError("write " + path, err);
  // chmod is needed because open's mode is narrowed by the umask.
  if (::chmod(path.c_str(), 0755) != 0) return base::systemError("chmod " + path, errno);
  return {};
}

// Makes the folder and its parents; only folders made here get mode 0755.
base::Status makeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p(folder);
  std::vector<std::filesystem::path> made;
  // Walks up from folder collecting each level that does not exist yet, stopping at the first
  // existing one or at the root, where parent_path returns itself.
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    made.push_back(q);
    if (q == q.parent_path()) break;
  }
  std::filesystem::create_directories(p, ec);
  if (ec) return Error("mkdir " + folder + ": " + ec.message());
  // Only the collected levels are chmodded, undoing the umask on them while existing folders keep
  // their modes.
  for (const auto& q : made) ::chmod(q.c_str(), 0755);
  return {};
}

}  // namespace

// Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool isAppImagePayload(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Files under kMinAppImageBytes (256 KiB) are refused, which also keeps the 512-byte tail read
  // inside the file.
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= kMinAppImageBytes;
  std::string head(64, '\0'), tail(512, '\0');
  ok = ok && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
       ::pread(fd, tail.data(), tail.size(), st.st_size - 512) == static_cast<ssize_t>(tail.size());
  ::close(fd);
  // Either the type-2 mark in the ELF header or the word AppImage in the last 512 bytes counts.
  return ok && (hasAppImageMark(head) || tail.find("AppImage") != std::string::npos);
}

base::Result<std::string> extractLinuxBinary(const std::string& path) {
  auto data = base::readFile(path, static_cast<size_t>(kMaxPayloadBytes));
  if (!data) return data.error();
  // An AppImage cannot come through here: it needs the script-driven move of applyAppImageUpdate.
  // A plain ELF is the binary itself.
  if (hasAppImageMark(*data)) return Error("файл — AppImage; нужен applyAppImageUpdate");
  if (isElf(*data)) return std::move(*data);

  // Only what is not gzip at all is "не gzip/tar"; past the header every failure is the archive's.
  if (auto bad = gzipHeaderError(*data)) return Error::wrap("не gzip/tar", *bad);
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // A gzip of nothing is an archive without entries, not a broken one.
  archive_read_support_format_empty(a);
  // Frees the archive on every return below.
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_memory(a, data->data(), data->size()) != ARCHIVE_OK)
    return Error(links::archiveError(a));
  std::string best;
  bool found = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Entries read with ARCHIVE_WARN are still used; only worse codes abort.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error(links::archiveError(a));
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(e);
    // Only regular files whose last path component is TOLVO-VPN, in any case and in any folder of
    // the archive.
    if (!name || !base::iequals(std::filesystem::path(name).filename().string(), "TOLVO-VPN")) continue;
    std::string body;
    char buf[1 << 16];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Error(links::archiveError(a));
      if (n == 0) break;
      // An entry cut at the limit would install a broken build.
      if (static_cast<int64_t>(body.size()) + n > kMaxArchiveEntryBytes)
        return Error("бинарник в архиве больше 80 МиБ");
      body.append(buf, static_cast<size_t>(n));
    }
    // When several entries match, the largest is kept: of a 3 MB and a 40 MB copy, the 40 MB one.
    if (!found || body.size() > best.size()) best = std::move(body);
    found = true;
  }
  // Anything under kMinPayloadBytes counts as no binary, which also covers no matching entry,
  // since best stays empty.
  if (static_cast<int64_t>(best.size()) >= kMinPayloadBytes) {
    if (hasAppImageMark(best)) return Error("в архиве AppImage — используйте прямой URL .AppImage");
    return best;
  }
  return Error("в архиве нет бинарника TOLVO-VPN");
}

// Both descriptors are closed on every path, and the first failure is the one returned; dst gets
// mode 0755 only when it is newly created.
base::Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::systemError("open " + src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::systemError("open " + dst, e);
  }
  std::optional<Error> err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::systemError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    if (!base::writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      err = base::systemError("write " + dst, errno);
      break;
    }
  }
  if (!err && ::fsync(out) != 0) err = base::systemError("fsync " + dst, errno);
  if (::close(out) != 0 && !err) err = base::systemError("close " + dst, errno);
  ::close(in);
  if (err) return *err;
  return {};
}

// newFile is used only when move is true; every path is passed through shellQuote, so spaces or
// quotes keep it one word.
std::string linuxRelaunchScript(const std::string& target, const std::string& newFile, pid_t pid, bool move) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# TOLVO-VPN OTA relaunch — do not run manually.\n";
  s += "OLDPID=" + std::to_string(pid) + "\n";
  s += "TARGET=" + shellQuote(target) + "\n";
  s += "i=0\n";
  // Waits up to 120 rounds of 0.25 s (about 30 s) for the old process to go, then 0.4 s more.
  s += "while kill -0 \"$OLDPID\" 2>/dev/null; do\n";
  s += "  i=$((i+1))\n";
  s += "  [ \"$i\" -gt 120 ] && break\n";
  s += "  sleep 0.25\n";
  s += "done\n";
  s += "sleep 0.4\n";
  // Retries mv up to 60 times half a second apart and exits 1 without relaunching if every try
  // fails.
  if (move) {
    s += "ok=0\n";
    s += "for n in $(seq 1 60); do\n";
    s += "  if mv -f " + shellQuote(newFile) + " " + shellQuote(target) + " 2>/dev/null; then\n";
    s += "    chmod +x " + shellQuote(target) + " 2>/dev/null || true\n";
    s += "    ok=1\n";
    s += "    break\n";
    s += "  fi\n";
    s += "  sleep 0.5\n";
    s += "done\n";
    s += "[ \"$ok\" = 1 ] || exit 1\n";
  } else {
    s += "ok=1\n";
  }
  s += "\n";
  s += "# Wait until local API port is free (avoid \"уже запущен\" instant exit).\n";
  // Up to 50 rounds of 0.2 s for port 17888 to stop listening; with neither ss nor netstat present
  // it just sleeps 1.5 s.
  s += "for n in $(seq 1 50); do\n";
  s += "  if command -v ss >/dev/null 2>&1; then\n";
  s += "    ss -ltn 2>/dev/null | grep -qE ':17888\\b' || break\n";
  s += "  elif command -v netstat >/dev/null 2>&1; then\n";
  s += "    netstat -ltn 2>/dev/null | grep -qE ':17888\\b' || break\n";
  s += "  else\n";
  s += "    sleep 1.5\n";
  s += "    break\n";
  s += "  fi\n";
  s += "  sleep 0.2\n";
  s += "done\n";
  s += "nohup \"$TARGET\" >/dev/null 2>&1 &\n";
  s += "exit 0\n";
  return s;
}

base::Status startShellScript(const std::string& scriptPath) {
  auto child = base::Child::spawn({.argv = {"/bin/sh", scriptPath}, .newSession = true});
  if (!child) return child.error();
  child->detach();
  return {};
}

base::Status startLinuxRelaunch(const std::string& exePath, pid_t pid) {
  // The executable is already swapped in place, so with move false the script only waits and
  // restarts it.
  const std::string script = base::joinPath(app::appDir(), "apply-linux.sh");
  if (auto st = base::writeFileAtomic(script, linuxRelaunchScript(exePath, "", pid, false), 0700); !st)
    return st;
  return startShellScript(script);
}

base::Status applyAppImageUpdate(const std::string& payload, const std::string& targetIn) {
  std::string target = targetIn;
  if (linuxota::IsReadOnlyMount(target)) return Error("цель AppImage в /tmp/.mount_ (read-only)");
  // A target whose folder cannot take a new file gives way to the HOME candidate; when that is the
  // same path, nowhere writable is left.
  if (!pathWritableForReplace(target)) {
    std::string home = homeAppImageCandidate();
    if (home.empty() || home == target) return Error("нет прав записи в " + target);
    target = home;
  }
  if (auto st = makeFolders(base::dirName(target)); !st) return st;
  // .new sits in the target's own folder, so the script's mv is a rename within one file system.
  const std::string next = target + ".new";
  ::unlink(next.c_str());
  if (auto st = copyFile(payload, next); !st) return st;
  if (::chmod(next.c_str(), 0755) != 0) return base::systemError("chmod " + next, errno);
  const std::string dir = app::appDir();
  // The hint only helps a later start find the image; the installed update does not need it.
  (void)base::writeFileAtomic(base::joinPath(dir, "appimage_path"), target + "\n", 0600);
  const std::string script = base::joinPath(dir, "apply-appimage.sh");
  // The script waits for this process's pid to vanish before moving the file.
  if (auto st = base::writeFileAtomic(script, linuxRelaunchScript(target, next, ::getpid(), true), 0700); !st)
    return st;
  return startShellScript(script);
}

base::Status applyLinuxUpdate(const std::string& payload, const std::string& exePath,
                              const InstallStepHook& step) {
  auto at = [&](std::string_view name) {
    if (step) step(name);
  };
  bool inside = runningInsideAppImage(exePath);
  bool appImage = isAppImagePayload(payload);
  if (inside && !appImage) return Error("сервер отдал не AppImage — нужен /app/*.AppImage");
  // An AppImage payload is installed as an AppImage even when the running build is a bare
  // executable.
  if (appImage) {
    std::string target = resolveWritableAppImagePath(exePath);
    if (target.empty())
      return Error("некуда установить AppImage (нет writable пути). Скачайте вручную с сайта /app/");
    return applyAppImageUpdate(payload, target);
  }
  auto bin = extractLinuxBinary(payload);
  if (!bin) return bin.error();
  const std::string next = exePath + ".new", old = exePath + ".old";
  ::unlink(next.c_str());
  if (auto st = writeExecutable(next, *bin); !st) return st;
  at("new-written");
  ::unlink(old.c_str());
  // The previous build stays beside as ".old" while the new one replaces the executable in one
  // rename, so the path never lacks a whole, runnable build, whenever the process dies.
  (void)::link(exePath.c_str(), old.c_str());
  // The hard link's result is ignored; .old is only a kept copy.
  at("old-kept");
  // If rename fails, the contents are copied over exePath instead; if that fails too, the rename
  // error is returned wrapped, and on success the leftover .new is removed.
  if (::rename(next.c_str(), exePath.c_str()) != 0) {
    Error renameErr = base::systemError("rename " + next, errno);
    if (!copyFile(next, exePath)) return Error::wrap("не удалось заменить бинарник", renameErr);
    ::unlink(next.c_str());
  }
  at("swapped");
  ::chmod(exePath.c_str(), 0755);
  return startLinuxRelaunch(exePath, ::getpid());
}

}  // namespace tolvo::selfupdate
