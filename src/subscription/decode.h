// Reading a subscription answer: the usage header, URL lists, the body and the title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::subscription {

struct UserInfo {
  int64_t expire = 0;  // Unix seconds
  int64_t used = 0;    // upload plus download, bytes
  int64_t total = 0;   // bytes
};

// The subscription-userinfo header: "key=value" items separated by ";".
UserInfo parseUserInfo(std::string_view value);
// The http(s) entries of a comma-separated header value, in order, repeats kept.
std::vector<std::string> parseCommaURLs(std::string_view value);
// Trimmed, without empty, repeated or non-http(s) entries, in first-seen order.
std::vector<std::string> uniqHTTPURLs(const std::vector<std::string>& urls);
// The text whose lines are read: base64 decoded when that yields share links, title line dropped.
std::string decodeSubscriptionBody(std::string_view body);
// A title value (plain or "base64:..."), as one line of at most 64 bytes.
std::string parseProfileTitle(std::string_view value);
// The title of the body's first "#profile-title:" line, or empty.
std::string extractProfileTitleFromBody(std::string_view body);

}  // namespace tolvo::subscription
