// What the service's servers answer, through every reader of it: a subscription's body and its
// headers, the account reply and the device registration's reply. The first byte chooses the
// answer; the two replies take an HTTP status from the next two bytes. Nothing may crash, leak,
// hang or throw, and what is read must be what the client can show and store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "kit/fuzz_kit.h"
#include "subscription/account_status.h"
#include "subscription/decode.h"
#include "subscription/device_registration.h"

using namespace tolvo;
using namespace tolvo::subscription;
using fuzzkit::check;

namespace {

bool isHTTPURL(const std::string& u) {
  return u.starts_with("http://") || u.starts_with("https://");
}

bool isOneLineTitle(const std::string& t) {
  return t.size() <= 64 && t.find_first_of("\r\n") == std::string::npos;
}

// The same bytes as each header value and as the body: a server sends any of them.
void throughSubscriptionAnswer(std::string_view text) {
  (void)parseUserInfo(text);
  (void)base::toLower(base::trim(text));  // subscription-status
  check(isOneLineTitle(parseProfileTitle(text)));

  const auto urls = parseCommaURLs(text);  // x-tolvo-mirrors, x-tolvo-site
  for (const auto& u : urls) check(isHTTPURL(u) && u == base::trim(u));
  const auto uniq = uniqHTTPURLs(urls);
  check(uniq.size() <= urls.size());
  for (size_t i = 0; i < uniq.size(); ++i)
    for (size_t k = i + 1; k < uniq.size(); ++k) check(uniq[i] != uniq[k]);

  const std::string body = decodeSubscriptionBody(text);
  check(body == base::trim(body));
  check(isOneLineTitle(extractProfileTitleFromBody(body)));
  check(isOneLineTitle(extractProfileTitleFromBody(text)));
}

long statusOf(std::string_view& bytes) {
  if (bytes.size() < 2) return 200;
  long status = (static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])) % 600;
  bytes.remove_prefix(2);
  return status;
}

void throughAccountReply(std::string_view bytes) {
  const long status = statusOf(bytes);
  auto st = decodeAccountStatus(bytes, status);
  if (!st) {
    check(!st.error().text().empty());
    return;
  }
  // A refusal always says why, in the service's words or the status.
  check(st->OK || status < 400 || !base::trim(st->Error).empty());
}

void throughRegistrationReply(std::string_view bytes) {
  const long status = statusOf(bytes);
  auto note = deviceNoteForAnswer(status, bytes);
  if (status >= 400) check(note.has_value());
  if (note) check(note->starts_with("Лимит устройств: ") || note->starts_with("Устройства: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [reader, bytes] = fuzzkit::choose(data, size, 3);
  switch (reader) {
    case 0:
      throughSubscriptionAnswer(bytes);
      break;
    case 1:
      throughAccountReply(bytes);
      break;
    default:
      throughRegistrationReply(bytes);
      break;
  }
  return 0;
}
