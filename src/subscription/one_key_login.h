// The one-key login: the code is exchanged for an access token at a control origin, the token for
// the configuration, which names a subscription URL or carries the share links itself.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"
#include "subscription/fetch_subscription.h"
#include "subscription/one_key_code.h"

namespace tolvo::subscription {

inline constexpr int64_t kOneKeyTimeoutMs = 20'000;

// Called by fetchSubscription for text that looks like a one-key code; takes app.mu to store the
// session, so the caller must not hold it.
base::Result<SubBundle> fetchViaTolvoOneKey(app::App& app, std::string_view text,
                                            const SubFetchOptions& opts);
// Activation and configuration at one origin (https only: both carry credentials).
base::Result<SubBundle> activateOneKeyAt(app::App& app, const std::string& origin, const OneKeyCode& code,
                                         const SubFetchOptions& opts);
base::Result<SubBundle> configJSONToBundle(app::App& app, const base::Json& answer, const std::string& origin,
                                           const SubFetchOptions& opts);
// Stores the session in the sealed file and in app.state, under app.mu.
void saveOneKeySession(app::App& app, const std::string& keyID, const std::string& accessToken,
                       const std::string& refreshToken, const std::string& origin, const base::Json& answer,
                       const std::string& dir);

// The device id of this desktop, from the application folder.
std::string desktopDeviceID(const ServiceAccess& access);

}  // namespace tolvo::subscription
