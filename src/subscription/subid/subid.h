// A subscription's identity: the service's subscription paths carry the subscriber's id in the
// segment after "user", so two URLs of one subscription on different hosts can be told apart from
// two different subscriptions.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::subid {

// The segment after the first "user" segment of the URL's path; empty when there is none.
std::string FromURL(std::string_view url);
// The identity's last 8 bytes (all of it when shorter), for display.
std::string Tail(std::string_view url);
// Whether two URLs denote the same subscription.
bool SameURL(std::string_view a, std::string_view b);
// The URL to keep: the current one unless it is empty.
std::string PreferBetterURL(std::string_view current, std::string_view candidate);

}  // namespace tolvo::subid
