// What the tunnel core's side hands the client: its release archive, unpacked into a folder, and
// the output of its counter query. The first byte chooses. Nothing may crash, leak, hang or throw,
// and nothing an archive holds may land outside its folder or be anything but a folder or a plain
// file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"
#include "kit/fuzz_kit.h"
#include "links/core_provision.h"
#include "links/xray_core.h"

using namespace tolvo;
using fuzzkit::check;

namespace {

// The destination lies deep below the scratch folder, so that an entry climbing out of it by
// several ".." still lands where the walk below sees it.
constexpr const char* kChain = "1/2/3/4/5/6/7/8";

void throughUnzip(std::string_view bytes) {
  const std::string root = fuzzkit::Scratch::dir();
  const std::string archive = root + "/xray.zip";
  const std::string dest = root + "/" + kChain + "/xray";
  fuzzkit::Scratch::clear();
  check(static_cast<bool>(base::writeFileAtomic(archive, bytes, 0600)));
  check(static_cast<bool>(base::ensureDir(dest, 0700)));

  base::Status st = links::unzip(archive, dest);
  if (!st) check(!st.error().text().empty());

  // Below the destination only folders and plain files; beside it only the archive and the
  // folders of the chain.
  const std::string inside = "/" + std::string(kChain) + "/xray/";
  fuzzkit::walkTree(root, [&](const std::string& rel, const struct stat& entry) {
    if (rel.starts_with(inside)) {
      check(S_ISDIR(entry.st_mode) || S_ISREG(entry.st_mode));
    } else {
      check(rel == "/xray.zip" || (S_ISDIR(entry.st_mode) && inside.starts_with(rel + "/")));
    }
  });
}

void throughStats(std::string_view text) {
  (void)links::parseXrayStatsQuery(text);
  (void)links::extractStatValue(text, "uplink");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [reader, bytes] = fuzzkit::choose(data, size, 2);
  if (reader == 0)
    throughUnzip(bytes);
  else
    throughStats(bytes);
  return 0;
}
