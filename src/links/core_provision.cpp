/*
 * Fetches the pinned Xray release archive through the caller's verified download and unpacks it
 * into a staging folder beside the installed core. The entries are then renamed into place, with
 * the core executable last. ensureXray drives this under one process-wide mutex and returns early
 * when the core exists and the tag file names the pinned release. unzip and its helpers walk the
 * libarchive entries, reject anything that escapes the destination or is not a folder or plain
 * file, and create folders by descriptor without following links. After the move the tag file is
 * written and, when a callback is given, the TUN capabilities are applied again.
 */
#include "links/core_provision.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tolvo::links {
namespace {

namespace fs = std::filesystem;
using base::Error;

// The start-up task, a connect and the filter may all ask at once; they write the same archive.
std::mutex& installMu() {
  static std::mutex mu;
  return mu;
}

using Fd = base::UniqueFd;

// Walks (and creates, 0755) the folders below root without following a link at any step.
Fd openFolders(int root, const std::vector<std::string>& parts, size_t count) {
  // Starts from a duplicate of root, so the returned descriptor can be closed without closing
  // root; a count of 0 returns that duplicate.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && cur.get() >= 0; ++i) {
    ::mkdirat(cur.get(), parts[i].c_str(), 0755);
    cur = Fd(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

base::Status unpackEntries(archive* a, const std::string& dest) {
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return base::systemError("open " + dest, errno);
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error("unzip: " + archiveError(a));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";

    // Example: dest "/a/x" with name "../y" normalises to "/a/y", which is outside and rejected;
    // "bin/../z" becomes "/a/x/z" and is allowed.
    std::string target = (fs::path(dest) / name).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    bool inside = target == dest || target.starts_with(dest + "/");
    if (name.starts_with("/") || !inside) return Error("zip-slip: " + name);

    auto type = archive_entry_filetype(e);
    // Hard links, symlinks and devices stop the whole unpacking, not just the one entry.
    if (archive_entry_hardlink(e) || (type != AE_IFDIR && type != AE_IFREG))
      return Error("недопустимая запись архива: " + name);

    std::vector<std::string> parts;
    // Cutting dest and its slash from the target leaves the relative parts, e.g. "/a/x/d/f" gives
    // {"d", "f"}.
    if (target != dest) parts = base::split(target.substr(dest.size() + 1), '/');
    if (type == AE_IFDIR) {
      openFolders(root.get(), parts, parts.size());  // a failure here shows at the files inside
      continue;
    }
    if (parts.empty()) return Error("unzip: " + name + ": не файл");
    // Only the folders above the file are opened; the file is then created relative to that
    // descriptor, and O_NOFOLLOW refuses a link standing in its place.
    Fd parent = openFolders(root.get(), parts, parts.size() - 1);
    if (parent.get() < 0) return base::systemError("open " + target, errno);
    Fd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (out.get() < 0) return base::systemError("open " + target, errno);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // Blocks are appended in the order libarchive gives them until it reports the end of the
      // entry.
      int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Error("unzip " + name + ": " + archiveError(a));
      if (!base::writeAll(out.get(), std::string_view(static_cast<const char*>(buf), size)))
        return base::systemError("write " + target, errno);
    }
  }
}

// Moves every entry of from into to by rename, folders merged, the file named last moved last.
// A rename replaces a file's name, never its bytes, so a process running the old file keeps it.
base::Status moveInto(const fs::path& from, const fs::path& to, const std::string& last) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from, ec)) entries.push_back(e.path());
  if (ec) return Error("unzip: " + ec.message());
  // Moves the entry named last to the end while keeping the others in directory order, so the
  // executable is renamed into place only after every other entry.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const fs::path& p) { return p.filename() != last; });
  for (const auto& src : entries) {
    const fs::path dst = to / src.filename();
    // symlink_status keeps a link from being taken for a folder. Only when both sides are real
    // folders are they merged recursively; otherwise rename replaces the destination name.
    // Subfolders are merged with an empty last, so nothing in them is held back.
    if (fs::is_directory(fs::symlink_status(src)) && fs::is_directory(fs::symlink_status(dst))) {
      if (auto s = moveInto(src, dst, ""); !s) return s;
      continue;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) return base::systemError("rename " + dst.string(), errno);
  }
  return {};
}

// Removes a staging folder on every way out.
struct RemoveTree {
  std::string path;
  // Runs on every return of ensureXray once the staging folder exists, including success, when
  // only the emptied merged folders are left in it.
  ~RemoveTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::string xrayDir(const std::string& appDir) {
  return base::joinPath(appDir, std::string(kXrayDirName));
}
std::string xrayPath(const std::string& appDir) {
  return base::joinPath(xrayDir(appDir), std::string(kXrayBinName));
}

base::Result<std::string> xrayExpectedSHA(const std::map<std::string, std::string>& digests) {
  auto it = digests.find(std::string(kXrayArchive));
  std::string sha = it == digests.end() ? std::string() : base::trim(it->second);
  if (sha.empty()) return Error("нет pinned SHA для " + std::string(kXrayArchive));
  return sha;
}

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  // An empty string from libarchive counts as no text.
  return text && *text ? text : "архив повреждён";
}

base::Status unzip(const std::string& archivePath, const std::string& dest) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  base::Status result;
  // Reads in blocks of 1 << 16 = 65536 bytes.
  if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    result = Error("unzip " + archivePath + ": " + archiveError(a));
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(dest, ec);
    if (ec) {
      result = Error("unzip: " + ec.message());
    } else {
      // unpackEntries compares entry targets against this absolute, normalised, slash-trimmed
      // form, so "out/" and "./out" give the same prefix.
      std::string d = abs.lexically_normal().string();
      while (d.size() > 1 && d.back() == '/') d.pop_back();
      // A failure here is reported by the open of dest in unpackEntries.
      fs::create_directories(d, ec);
      result = unpackEntries(a, d);
    }
  }
  // Freed on every path, since both branches only set result.
  archive_read_free(a);
  return result;
}

base::Status ensureXray(const std::string& appDir, const CoreProvisioning& p) {
  std::lock_guard lock(installMu());
  const std::string dir = xrayDir(appDir);
  const std::string bin = xrayPath(appDir);
  const std::string tagFile = base::joinPath(dir, std::string(kXrayTagFile));
  // An existing core is kept only when the trimmed tag file equals the pinned tag; a missing
  // binary or a missing or different tag leads to a fresh download.
  if (base::pathExists(bin)) {
    auto tag = base::readFile(tagFile, 4096);
    if (tag && base::trim(*tag) == kXrayTag) return {};
  }
  // The pinned digest must be present before anything is fetched, so without it nothing is
  // downloaded.
  auto sha = xrayExpectedSHA(*p.digests);
  if (!sha) return sha.error();
  if (!p.download) return Error("не удалось скачать xray: нет загрузчика");

  const std::string zip = base::joinPath(appDir, std::string(kXrayZipName));
  std::string url = p.releaseHost + "/XTLS/Xray-core/releases/download/" + std::string(kXrayTag) + "/" +
                    std::string(kXrayArchive);
  if (base::Status s = p.download(url, zip, *sha); !s)
    return Error::wrap("не удалось скачать xray", s.error());
  // A missing folder fails the staging below with its own error.
  (void)base::ensureDir(dir, 0755);
  // Unpacked beside the core and renamed into place: writing over a running core fails ("text
  // file busy") or corrupts it, and a failed unpacking leaves the installed release whole.
  std::string staging = base::joinPath(dir, ".unpack-XXXXXX");
  if (!::mkdtemp(staging.data())) return base::systemError("mkdtemp " + staging, errno);
  RemoveTree removeStaging{staging};
  if (base::Status s = unzip(zip, staging); !s) return s;
  ::unlink(zip.c_str());
  const std::string staged = base::joinPath(staging, std::string(kXrayBinName));
  ::chmod(staged.c_str(), 0755);
  struct stat st {};
  // lstat keeps a link named xray from passing as the core.
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("xray не найден после распаковки");
  if (base::Status s = moveInto(staging, dir, std::string(kXrayBinName)); !s) return s;
  // Without the tag the next start only fetches the same core again.
  (void)base::writeFileAtomic(tagFile, std::string(kXrayTag) + "\n", 0644);
  // Runs after the move because the renamed file is a new inode, and file capabilities set on the
  // old file do not carry over to it.
  if (p.reapplyTunCaps) {
    if (base::Status s = p.reapplyTunCaps(appDir); !s)
      return Error::wrap("xray обновлён, но TUN-права не применились", s.error());
  }
  return {};
}

}  // namespace tolvo::links
