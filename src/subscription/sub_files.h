// Subscription files (.tolvo, JSON or lines) and pasted multi-line text, read down to one URL.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::subscription {

struct SubFile {
  std::string url;
  std::string title;
  bool found = false;  // a URL was found
};

SubFile parseSubscriptionFile(std::string_view text);

}  // namespace tolvo::subscription
