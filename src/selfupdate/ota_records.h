// The two update records in the update folder: failed digests held back for a growing time, and
// an install that has started. Writing a record never fails the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tolvo::selfupdate {

struct OtaBackoff {
  std::string Sha;
  int64_t Until = 0;  // Unix seconds
  int64_t Fails = 0;
};

struct OtaPending {
  std::string Sha;
  int64_t Version = 0;
  int64_t Tries = 0;
  int64_t Ts = 0;  // Unix seconds
};

// Nothing when the file is missing, unreadable or does not parse.
std::optional<OtaBackoff> readOtaBackoff(const std::string& updateDir);
std::optional<OtaPending> readOtaPending(const std::string& updateDir);
// The pending record in two steps, for a reader that must tell a file it cannot read from one
// that does not parse: its text, then the record in it (nothing when it does not parse).
base::Result<std::string> readOtaPendingText(const std::string& updateDir);
std::optional<OtaPending> parseOtaPending(std::string_view text);

// Seconds that a digest is held back after its fails-th failure in a row.
int64_t otaBackoffDelaySec(int64_t fails);

bool otaBackoffActive(const std::string& updateDir, const std::string& sha,
                      base::Clock& clock = base::systemClock());
void markOtaBackoff(const std::string& updateDir, const std::string& sha,
                    base::Clock& clock = base::systemClock());
void clearOtaBackoff(const std::string& updateDir);
void markOtaPending(const std::string& updateDir, const std::string& sha, int64_t version,
                    base::Clock& clock = base::systemClock());
void clearOtaPending(const std::string& updateDir);

}  // namespace tolvo::selfupdate
