// Where the service's control plane is asked: built-in origins first, then origins derived from
// every subscription URL the client knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/builtin_settings.h"

namespace tolvo::subscription {

// Scheme, "://" and host part (with port) of the trimmed URL; empty when it lacks scheme or host.
std::string originFromSubURL(std::string_view url);
// The retired panel address replaced by panel address 3 where it is the URL's whole host.
std::string replaceRetiredPanel(std::string_view url, const base::ServiceEndpoints& ep);
// The ordered control origins for url (may be empty) and the state, without repeats.
std::vector<std::string> controlOrigins(std::string_view url, const app::State& st,
                                        const base::ServiceEndpoints& ep = base::builtinEndpoints());

}  // namespace tolvo::subscription
