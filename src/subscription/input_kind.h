// Telling pasted text apart: which road of the subscription entry it takes.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::subscription {

enum class SubInputKind {
  FileURL,  // file text that names a URL (SubInput::url)
  Link,     // one share link (SubInput::url holds it)
  URL,      // an http(s) subscription URL (SubInput::url, trimmed)
  OneKey,
  Unknown,
};

struct SubInput {
  SubInputKind kind = SubInputKind::Unknown;
  std::string url;
  std::string title;  // FileURL: the file's title
};

inline constexpr const char* kUnknownInputError =
    "вставьте vless:// / hy2:// / phantom://, URL подписки, .tolvo или TOLVO-…:secret";
inline constexpr const char* kSingleLinkTitle = "🌐 TOLVO-VPN";

// Pure: nothing is fetched. With fileBranch false the file road is skipped (a URL taken from a
// file is classified again this way, since it may itself look like file text).
SubInput classifySubInput(std::string_view input, bool fileBranch = true);

}  // namespace tolvo::subscription
