/*
 * Downloads a build into a file while hashing it, and checks an existing file against a digest.
 * downloadFileSHA streams the body through the pinned client. It opens the destination only after
 * the head passes its status and announced-length checks, counts every byte against the size
 * limit, and removes the file on any failure after that. fileSHA256 hashes a file in chunks.
 * fileMatchesSHA adds the minimum-size check on top of it. coreDownload captures the settings by
 * value so that the provisioning side can call the same verified download later.
 */
#include "selfupdate/verified_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace tolvo::selfupdate {
using base::Error;

base::Status downloadFileSHA(const std::string& url, const std::string& dest, const std::string& expectedSHA,
                             const subscription::PinnedClientSettings& s) {
  auto client = subscription::pinnedHTTPClient(kDownloadTimeoutMs, s);
  // Stays -1 until onHead accepts the head; after send it tells whether the destination was ever
  // touched.
  int fd = -1;
  int64_t got = 0;
  bool over = false;
  base::Sha256 hash;

  base::HttpRequest req;
  // A redirect down to http is followed: the digest check below guards whatever it delivers.
  req.url = url;
  req.onHead = [&](const base::HttpHead& head) -> base::Status {
    if (head.status >= 300)
      return Error("ошибка HTTP " + std::to_string(head.status) + " при проверке обновления");
    if (head.contentLength > kMaxPayloadBytes)
      return Error("файл обновления слишком большой (" + std::to_string(head.contentLength) + ")");
    // Only now is the destination touched.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::systemError("open " + dest, errno);
    return {};
  };
  req.onBody = [&](std::string_view piece) -> base::Status {
    // One byte past the limit is enough to know the payload is too big.
    size_t room = static_cast<size_t>(kMaxPayloadBytes + 1 - got);
    if (piece.size() > room) piece = piece.substr(0, room);
    if (!base::writeAll(fd, piece)) return base::systemError("write " + dest, errno);
    hash.update(piece);
    got += static_cast<int64_t>(piece.size());
    if (got > kMaxPayloadBytes) {
      over = true;
      return Error("over");
    }
    return {};
  };

  auto resp = client->send(std::move(req));
  // A head refused by status or length never opened the file, so the destination is left as it
  // was.
  if (fd < 0) {
    if (!resp) return resp.error();
    return Error("open " + dest);  // unreachable: a good head always opens it
  }
  auto fail = [&](Error e) -> base::Status {
    ::unlink(dest.c_str());
    return e;
  };
  // Closed before any check so the descriptor never leaks; errno is saved because unlink in fail
  // may overwrite it.
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  // Checked before resp, whose error here would only be the internal "over"; kMaxPayloadBytes >>
  // 20 gives 200 for the message.
  if (over)
    return fail(Error("файл обновления превышает " + std::to_string(kMaxPayloadBytes >> 20) + " МиБ"));
  if (!resp) return fail(resp.error());
  if (closeErr) return fail(base::systemError("close " + dest, closeErr));
  if (got < kMinPayloadBytes) return fail(Error("файл обновления слишком маленький"));
  std::string want = base::toLower(base::trim(expectedSHA));
  if (want.empty()) return fail(Error("SHA256 отсутствует в version.json"));
  // The expected digest was lowered and trimmed just above, so case or surrounding spaces in the
  // manifest do not cause a mismatch.
  if (hash.hexDigest() != want) return fail(Error("SHA256 не совпал"));
  return {};
}

base::Result<std::string> fileSHA256(const std::string& path) {
  base::Sha256 hash;
  base::Status read = base::readChunks(path, [&](std::string_view piece) -> base::Status {
    hash.update(piece);
    return {};
  });
  if (!read) return read.error();
  return hash.hexDigest();
}

bool fileMatchesSHA(const std::string& path, const std::string& sha) {
  std::string want = base::toLower(base::trim(sha));
  if (want.empty()) return false;
  struct stat st {};
  // Cheap checks first: a missing file, a directory or anything under kMinPayloadBytes never
  // matches, and is never hashed.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < kMinPayloadBytes) return false;
  auto got = fileSHA256(path);
  return got && *got == want;
}

links::VerifiedDownload coreDownload(const subscription::PinnedClientSettings& s) {
  return [s](const std::string& url, const std::string& dest, const std::string& sha) {
    return downloadFileSHA(url, dest, sha, s);
  };
}

}  // namespace tolvo::selfupdate
