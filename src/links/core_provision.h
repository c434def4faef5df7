// Installs the pinned release of the tunnel core in the application folder.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/builtin_settings.h"
#include "base/error.h"

struct archive;

namespace tolvo::links {

inline constexpr std::string_view kXrayTag = "v26.7.28";
inline constexpr std::string_view kXrayArchive = "Xray-linux-64.zip";
inline constexpr std::string_view kXrayDirName = "xray";  // in the application folder
inline constexpr std::string_view kXrayBinName = "xray";  // in the core folder
inline constexpr std::string_view kXrayTagFile = ".pinned_tag";
inline constexpr std::string_view kXrayZipName = "xray.zip";  // in the application folder
inline constexpr std::string_view kReleaseHost = "https://github.com";

std::string xrayDir(const std::string& appDir);
std::string xrayPath(const std::string& appDir);

// Fetches url into dest, kept only when size and SHA-256 are right (the update's verified download).
using VerifiedDownload =
    std::function<base::Status(const std::string& url, const std::string& dest, const std::string& sha)>;
// Grants the TUN capabilities again to a freshly installed core (host integration).
using ReapplyTunCaps = std::function<base::Status(const std::string& appDir)>;

struct CoreProvisioning {
  VerifiedDownload download;
  ReapplyTunCaps reapplyTunCaps;
  std::string releaseHost = std::string(kReleaseHost);  // scheme and host of the release downloads
  const std::map<std::string, std::string>* digests = &base::builtinArchiveDigests();
};

// Empty when the pinned core is ready; one run at a time in the process.
base::Status ensureXray(const std::string& appDir, const CoreProvisioning& p);

base::Result<std::string> xrayExpectedSHA(
    const std::map<std::string, std::string>& digests = base::builtinArchiveDigests());

// libarchive's text for its last failure on a; never empty, as the library gives none for some
// broken archives.
std::string archiveError(archive* a);

// Unpacks a zip archive of folders and plain files into dest; anything that would land outside
// dest, and links or devices, stop it.
base::Status unzip(const std::string& archivePath, const std::string& dest);

}  // namespace tolvo::links
