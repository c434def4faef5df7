// Which URLs the client may fetch or open: never the machine itself, its link-local neighbourhood
// or a cloud-metadata service.
#pragma once

#include <string>
#include <string_view>

#include "base/builtin_settings.h"
#include "base/error.h"

namespace tolvo::subscription {

struct SafeURL {
  std::string text;    // the cleaned URL: no user information, no fragment
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets
  int port = 0;        // the scheme's default when the URL names none
};

// host: a name or address literal without port or brackets.
bool unsafeFetchHost(std::string_view host);
base::Result<SafeURL> parseSafeHTTPURL(std::string_view text);
base::Result<std::string> safeCabinetURL(std::string_view cabinetURL, std::string_view subscriptionURL,
                                         const base::ServiceEndpoints& ep = base::builtinEndpoints());

}  // namespace tolvo::subscription
