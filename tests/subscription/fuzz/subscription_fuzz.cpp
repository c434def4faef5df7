// Arbitrary pasted text through the classifier of the subscription entry, the reading of an
// imported subscription file (.tolvo, .txt or .json) and the one-key parser. Nothing may crash,
// leak, hang or throw, and each answer must be one the entry can act on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "kit/fuzz_kit.h"
#include "subscription/input_kind.h"
#include "subscription/one_key_code.h"
#include "subscription/sub_files.h"

using namespace tolvo;
using namespace tolvo::subscription;
using fuzzkit::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool fileBranch : {true, false}) {
    SubInput in = classifySubInput(text, fileBranch);
    switch (in.kind) {
      case SubInputKind::FileURL: {
        check(fileBranch);
        check(in.url.starts_with("http://") || in.url.starts_with("https://") ||
              in.url.starts_with("vless://"));
        break;
      }
      case SubInputKind::Link:
        check(!in.url.empty() && in.url.find('\n') == std::string::npos);
        break;
      case SubInputKind::URL:
        check(in.url.starts_with("http://") || in.url.starts_with("https://"));
        break;
      case SubInputKind::OneKey:
        check(looksLikeTolvoOneKey(text));
        break;
      case SubInputKind::Unknown:
        break;
    }
  }
  SubFile file = parseSubscriptionFile(text);
  if (file.found) {
    check(file.url.starts_with("http://") || file.url.starts_with("https://") ||
          file.url.starts_with("vless://"));
  } else {
    check(file.url.empty());
  }
  auto code = parseTolvoOneKey(text);
  if (code) {
    check(code->keyID.starts_with("TOLVO-") && code->secret.size() >= 16);
    check(code->keyID.find("--") == std::string::npos && code->keyID.find('_') == std::string::npos);
    auto again = parseTolvoOneKey(code->wire());
    check(again && again->keyID == code->keyID);
  } else {
    check(!code.error().text().empty());
  }
  return 0;
}
