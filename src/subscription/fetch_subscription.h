// The one entry through which everything a user pastes or imports becomes share links: a
// subscription file's text, a single share link, a subscription URL or a one-key code.
#pragma once

#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "subscription/fetch.h"
#include "subscription/fetch_race.h"
#include "subscription/service_access.h"

namespace tolvo::subscription {

struct SubFetchOptions {
  ServiceAccess access;  // its endpoints also give a one-key login its built-in control origins
  RaceOptions race;
};

// Must be called without app.mu held: a one-key login stores its session under it.
base::Result<SubBundle> fetchSubscription(app::App& app, std::string_view input,
                                          const SubFetchOptions& opts = {});

// The races of one subscription URL that has passed the URL checks: https then the rest directly,
// then through the local proxy while the client's own core holds it.
base::Result<SubBundle> fetchSubscriptionURL(app::App& app, const std::string& url,
                                             const SubFetchOptions& opts);

}  // namespace tolvo::subscription
