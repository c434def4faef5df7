#include "app/sealed_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/state.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tolvo::app {
namespace {

constexpr std::string_view kMagic = "TOLVO1\n";
// Far past any real token, identifier or key, so a valid file is never taken for a missing one.
constexpr size_t kIdentityReadLimit = 1024 * 1024;
// A sealed file shorter than this cannot hold a nonce and is not worth a key.
constexpr size_t kSealedMin = 20;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string ensureIdentityFile(const std::string& dir, const char* name, size_t minLen,
                               const std::string& prefix, size_t n) {
  const std::string path = base::joinPath(dir, name);
  if (auto cur = base::readFile(path, kIdentityReadLimit)) {
    std::string t = base::trim(*cur);
    if (t.size() > minLen) return t;
  }
  std::string fresh = prefix + secretsToken(n);
  // An unwritten value still serves this run; the next start makes a new one.
  (void)base::writeFileAtomic(path, fresh + "\n", 0600);
  return fresh;
}

// Holds an exclusive lock on the folder itself, so that writers of the one temporary name of the
// sealed file, in this or another process, never interleave.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() >= 0)
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

std::string appDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return base::joinPath(home, ".tolvo-vpn-client");
  // Without HOME a relative name would land in whatever folder we were started from.
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && *pw.pw_dir)
    return base::joinPath(pw.pw_dir, ".tolvo-vpn-client");
  return ".tolvo-vpn-client";
}

base::Status ensureAppDir(const std::string& dir) {
  const std::string parent = base::dirName(dir);
  if (!base::pathExists(parent))
    if (auto st = base::ensureDir(parent, 0755); !st) return st.error();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::systemError(dir, errno);
  // Opened without following a link, so what is checked is what the files will live in.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Error(dir + ": не каталог (ссылка или файл)");
    return base::systemError(dir, errno);
  }
  struct stat sb {};
  base::Status result;
  if (::fstat(fd, &sb) != 0) {
    result = base::systemError(dir, errno);
  } else if (sb.st_uid != ::geteuid()) {
    result = base::Error(dir + ": принадлежит другому пользователю (uid " + std::to_string(sb.st_uid) + ")");
  } else if ((sb.st_mode & 022) != 0) {
    // Others could have planted files in it: nothing inside can be trusted any more.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
    result = base::Error(dir + ": открыт на запись другим (права " + mode + ")");
  } else if ((sb.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = base::systemError(dir + ": chmod", errno);
  }
  ::close(fd);
  return result;
}

std::string secretsToken(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    auto b = base::randomBytes(1);
    if (!b) {
      std::fputs("secretsToken: CSPRNG unavailable\n", stderr);
      std::abort();
    }
    auto c = static_cast<unsigned char>((*b)[0]);
    if (c > 247) continue;  // keeps every character equally likely
    out += kAlphabet[c % 62];
  }
  return out;
}

std::string ensureAPISecret(const std::string& dir) {
  return ensureIdentityFile(dir, "api_token", 15, "", 32);
}

std::string ensureDeviceID(const std::string& dir) {
  return ensureIdentityFile(dir, "device_id", 7, "desk-", 24);
}

base::Result<std::string> loadOrCreateStateKey(const std::string& dir) {
  const std::string path = base::joinPath(dir, "state.key");
  auto cur = base::readFile(path, kIdentityReadLimit);
  if (!cur && cur.error().kind() == base::ErrorKind::NotFound) {
    auto key = base::randomBytes(32);
    if (!key) return base::Error("state.key: нет случайных данных");
    // Written under a private name and linked into place: the key appears whole or not at all,
    // and a key made meanwhile by someone else is never replaced.
    std::string tmp = path + ".new-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::systemError("state.key", errno);
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key->data(), 32) == 32 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(tmp.c_str());
      return base::Error("state.key: запись не удалась");
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) return base::systemError("state.key", err);
    if (rc == 0) return *key;
    cur = base::readFile(path, kIdentityReadLimit);  // another writer won: use its key
  }
  if (!cur && !cur.error().is(base::ErrorKind::TooLarge)) return cur.error();
  if (!cur || cur->size() != 32)
    return base::Error("state.key повреждён или не расшифровывается — не перезаписываю");
  return *cur;
}

base::Status sealStateJSON(const std::string& dir, const std::string& plain) {
  auto key = loadOrCreateStateKey(dir);
  if (!key) return key.error();
  auto nonce = base::randomBytes(12);
  if (!nonce) return base::Error("state: нет случайных данных");
  auto sealed = base::aesGcmSeal(*key, *nonce, plain);
  if (!sealed) return sealed.error();
  std::string file;
  file.reserve(kMagic.size() + 12 + sealed->size());
  file.append(kMagic).append(*nonce).append(*sealed);
  const std::string path = base::joinPath(dir, "state.json.enc");
  DirLock lock(dir);
  return base::writeFileAtomic(path, file, 0600, path + ".tmp");
}

base::Result<std::string> openStateJSON(const std::string& dir) {
  const std::string encPath = base::joinPath(dir, "state.json.enc");
  if (auto enc = base::readFile(encPath);
      enc && enc->size() >= kSealedMin && enc->compare(0, kMagic.size(), kMagic) == 0) {
    if (auto key = loadOrCreateStateKey(dir)) {
      std::string_view body(*enc);
      auto plain = base::aesGcmOpen(*key, body.substr(kMagic.size(), 12), body.substr(kMagic.size() + 12));
      if (plain) return std::move(plain.value());
    }
  }
  const std::string plainPath = base::joinPath(dir, "state.json");
  auto plain = base::readFile(plainPath);
  if (!plain) {
    if (!stateOnDisk(dir)) return plain.error();
    return base::Error("повреждённый encrypted state");
  }
  if (auto st = sealStateJSON(dir, *plain); !st) return st.error();
  ::unlink(plainPath.c_str());
  return std::move(plain.value());
}

base::Result<std::string> readStateJSON(const std::string& dir) {
  const std::string encPath = base::joinPath(dir, "state.json.enc");
  if (auto enc = base::readFile(encPath)) {
    if (enc->size() < kMagic.size() + 12 + 16 || enc->compare(0, kMagic.size(), kMagic) != 0)
      return base::Error("повреждённый encrypted state");
    auto key = base::readFile(base::joinPath(dir, "state.key"), 4096);
    if (!key || key->size() != 32) return base::Error("повреждённый encrypted state");
    std::string_view body(*enc);
    auto plain = base::aesGcmOpen(*key, body.substr(kMagic.size(), 12), body.substr(kMagic.size() + 12));
    if (!plain) return base::Error("повреждённый encrypted state");
    return std::move(plain.value());
  }
  return base::readFile(base::joinPath(dir, "state.json"));
}

base::Status saveStateEncrypted(const std::string& dir, const State& s) {
  if (auto st = sealStateJSON(dir, stateFileText(s)); !st)
    return base::Error::wrap("не удалось сохранить state (шифрование)", st.error());
  ::unlink(base::joinPath(dir, "state.json").c_str());
  return {};
}

}  // namespace tolvo::app
