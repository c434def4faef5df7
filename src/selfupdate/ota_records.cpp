#include "selfupdate/ota_records.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/saturate.h"
#include "base/text.h"

namespace tolvo::selfupdate {
namespace {

constexpr const char* kBackoffFile = "ota-backoff.json";
constexpr const char* kPendingFile = "ota-pending.json";

constexpr size_t kRecordMaxBytes = 64 * 1024;

std::optional<base::Json> parseRecord(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::optional<base::Json> readRecord(const std::string& dir, const char* name) {
  auto text = base::readFile(base::joinPath(dir, name), kRecordMaxBytes);
  if (!text) return std::nullopt;
  return parseRecord(*text);
}

// A member of the wrong type spoils the record; a missing one keeps its zero value.
using base::readField;

void writeRecord(const std::string& dir, const char* name, const base::Json& j) {
  if (!base::ensureDir(dir, 0700)) return;
  // A record that did not get written reads as none: the next cycle only repeats its work.
  (void)base::writeFileAtomic(base::joinPath(dir, name), base::dumpJSON(j, -1), 0600);
}

std::string normSha(const std::string& sha) {
  return base::toLower(base::trim(sha));
}

}  // namespace

std::optional<OtaBackoff> readOtaBackoff(const std::string& updateDir) {
  auto j = readRecord(updateDir, kBackoffFile);
  if (!j) return std::nullopt;
  OtaBackoff r;
  if (!readField(*j, "sha", r.Sha) || !readField(*j, "until", r.Until) || !readField(*j, "fails", r.Fails))
    return std::nullopt;
  return r;
}

std::optional<OtaPending> readOtaPending(const std::string& updateDir) {
  auto text = readOtaPendingText(updateDir);
  return text ? parseOtaPending(*text) : std::nullopt;
}

base::Result<std::string> readOtaPendingText(const std::string& updateDir) {
  return base::readFile(base::joinPath(updateDir, kPendingFile), kRecordMaxBytes);
}

std::optional<OtaPending> parseOtaPending(std::string_view text) {
  auto j = parseRecord(text);
  if (!j) return std::nullopt;
  OtaPending r;
  if (!readField(*j, "sha", r.Sha) || !readField(*j, "version", r.Version) ||
      !readField(*j, "tries", r.Tries) || !readField(*j, "ts", r.Ts))
    return std::nullopt;
  return r;
}

int64_t otaBackoffDelaySec(int64_t fails) {
  if (fails <= 1) return 30 * 60;
  if (fails == 2) return 2 * 3600;
  if (fails == 3) return 6 * 3600;
  return 12 * 3600;
}

bool otaBackoffActive(const std::string& updateDir, const std::string& sha, base::Clock& clock) {
  auto rec = readOtaBackoff(updateDir);
  if (!rec) return false;
  std::string want = normSha(sha);
  std::string have = normSha(rec->Sha);
  if (!want.empty() && !have.empty() && want != have) return false;
  // The record outlives the process, so only the wall clock can time it. More left than the delay
  // it was set for means the clock went back since it was written: the stamp no longer tells how
  // long it has held, and a clock set back by months must not hold updates back for months.
  const int64_t left = rec->Until - clock.unixMs() / 1000;
  return left > 0 && left <= otaBackoffDelaySec(rec->Fails);
}

void markOtaBackoff(const std::string& updateDir, const std::string& sha, base::Clock& clock) {
  std::string digest = normSha(sha);
  int64_t fails = 1;
  if (auto rec = readOtaBackoff(updateDir); rec && base::iequals(rec->Sha, digest))
    fails = base::saturatingAdd(rec->Fails, 1);
  base::Json j;
  j["sha"] = digest;
  j["until"] = clock.unixMs() / 1000 + otaBackoffDelaySec(fails);
  j["fails"] = fails;
  writeRecord(updateDir, kBackoffFile, j);
}

void clearOtaBackoff(const std::string& updateDir) {
  ::unlink(base::joinPath(updateDir, kBackoffFile).c_str());
}

void markOtaPending(const std::string& updateDir, const std::string& sha, int64_t version,
                    base::Clock& clock) {
  std::string digest = normSha(sha);
  int64_t tries = 1;
  if (auto rec = readOtaPending(updateDir); rec && base::iequals(rec->Sha, digest))
    tries = base::saturatingAdd(rec->Tries, 1);
  base::Json j;
  j["sha"] = digest;
  j["version"] = version;
  j["tries"] = tries;
  j["ts"] = clock.unixMs() / 1000;
  writeRecord(updateDir, kPendingFile, j);
  if (tries >= 3) markOtaBackoff(updateDir, digest, clock);
}

void clearOtaPending(const std::string& updateDir) {
  ::unlink(base::joinPath(updateDir, kPendingFile).c_str());
}

}  // namespace tolvo::selfupdate
