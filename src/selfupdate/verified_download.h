// Proof that a downloaded or installed file is the expected build: sizes and SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "links/core_provision.h"
#include "subscription/pinned_client.h"

namespace tolvo::selfupdate {

inline constexpr int64_t kMaxPayloadBytes = 209'715'200;  // 200 MiB
inline constexpr int64_t kMinPayloadBytes = 102'400;
inline constexpr int64_t kDownloadTimeoutMs = 300'000;

// Fetches url into dest and keeps it only when status, sizes and digest are right. A refusal by
// status or announced length leaves dest as it was; any later failure leaves no dest.
base::Status downloadFileSHA(
    const std::string& url, const std::string& dest, const std::string& expectedSHA,
    const subscription::PinnedClientSettings& s = subscription::defaultPinnedSettings());

// 64 lower-case hex digits.
base::Result<std::string> fileSHA256(const std::string& path);
bool fileMatchesSHA(const std::string& path, const std::string& sha);

// The verified download in the form the core provisioning takes.
links::VerifiedDownload coreDownload(
    const subscription::PinnedClientSettings& s = subscription::defaultPinnedSettings());

}  // namespace tolvo::selfupdate
