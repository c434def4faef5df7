// What the self-update reads from outside: the manifest an update origin serves, the two update
// records the folder holds from earlier runs, and the payload a download delivers, as it is and as
// a tar inside a gzip made here (so that mutations reach the tar reader past the checksums). The
// first byte chooses. Nothing may crash, leak, hang or throw; a record is always written back
// readable, and a payload gives a build of a size the installer accepts, or an error.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"
#include "kit/fuzz_kit.h"
#include "selfupdate/install.h"
#include "selfupdate/ota_records.h"
#include "selfupdate/update_check.h"
#include "selfupdate/verified_download.h"

using namespace tolvo;
using namespace tolvo::selfupdate;
using fuzzkit::check;

namespace {

// The digest the seeds' records name.
const std::string kSha = "3f4a0c1b2d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

std::string updateDir() {
  return fuzzkit::Scratch::dir() + "/update";
}

void write(const char* name, std::string_view bytes) {
  check(static_cast<bool>(base::ensureDir(updateDir(), 0700)));
  check(static_cast<bool>(base::writeFileAtomic(base::joinPath(updateDir(), name), bytes, 0600)));
}

void throughManifest(std::string_view text) {
  auto m = parseManifest(text);
  if (m) check(!m->displayName().empty());
}

void throughBackoff(std::string_view bytes) {
  write("ota-backoff.json", bytes);
  base::ManualClock clock;
  (void)otaBackoffActive(updateDir(), kSha, clock);
  markOtaBackoff(updateDir(), kSha, clock);
  auto rec = readOtaBackoff(updateDir());
  check(rec && rec->Sha == kSha);
  check(rec->Until == clock.unixMs() / 1000 + otaBackoffDelaySec(rec->Fails));
  check(otaBackoffActive(updateDir(), kSha, clock));
}

void throughPending(std::string_view bytes) {
  (void)parseOtaPending(bytes);
  write("ota-pending.json", bytes);
  base::ManualClock clock;
  markOtaPending(updateDir(), kSha, 147, clock);
  auto rec = readOtaPending(updateDir());
  check(rec && rec->Sha == kSha && rec->Version == 147);
  check(rec->Ts == clock.unixMs() / 1000);
  // From the third attempt at one build on, a back-off holds it.
  if (rec->Tries >= 3) check(otaBackoffActive(updateDir(), kSha, clock));
}

void throughPayload(std::string_view bytes) {
  const std::string path = fuzzkit::Scratch::dir() + "/payload.bin";
  check(static_cast<bool>(base::writeFileAtomic(path, bytes, 0600)));
  auto bin = extractLinuxBinary(path);
  if (!bin) {
    check(!bin.error().text().empty());
    return;
  }
  check(static_cast<int64_t>(bin->size()) <= kMaxPayloadBytes);
  check(bin->size() == bytes.size() || (static_cast<int64_t>(bin->size()) >= kMinPayloadBytes &&
                                        static_cast<int64_t>(bin->size()) <= kMaxArchiveEntryBytes));
}

// The bytes as the one member of a gzip stream.
std::string gzipped(std::string_view bytes) {
  std::string out(bytes.size() + 4096, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  check(archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_raw(a) == ARCHIVE_OK);
  check(archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK);
  check(archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  check(archive_write_header(a, e) == ARCHIVE_OK);
  check(bytes.empty() ||
        archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()));
  archive_entry_free(e);
  check(archive_write_close(a) == ARCHIVE_OK);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [reader, bytes] = fuzzkit::choose(data, size, 5);
  fuzzkit::Scratch::clear();
  switch (reader) {
    case 0:
      throughManifest(bytes);
      break;
    case 1:
      throughBackoff(bytes);
      break;
    case 2:
      throughPending(bytes);
      break;
    case 3:
      throughPayload(bytes);
      break;
    default:
      throughPayload(gzipped(bytes));
      break;
  }
  return 0;
}
