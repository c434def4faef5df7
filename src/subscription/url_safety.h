// Which URLs the client may fetch or open: never the machine itself, its link-local neighbourhood
// or a cloud-metadata service.
#pragma once

#include <sys/socket.h>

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
// The same rule for an address about to be connected to, whatever name led there.
bool unsafeFetchAddress(const sockaddr* addr, socklen_t len);
// The address of a socket address in text form ("127.0.0.1", "::1"), empty for other families.
std::string addressText(const sockaddr* addr, socklen_t len);
base::Result<SafeURL> parseSafeHTTPURL(std::string_view text);
base::Result<std::string> safeCabinetURL(std::string_view cabinetURL, std::string_view subscriptionURL,
                                         const base::ServiceEndpoints& ep = base::builtinEndpoints());

}  // namespace tolvo::subscription
