// What a successful subscription fetch tells about the subscription, copied into the state.
#pragma once

#include <string>

#include "app/app.h"
#include "subscription/expiry_notice.h"
#include "subscription/fetch.h"

namespace tolvo::subscription {

inline constexpr size_t kMaxSubMirrors = 8;

// Usage, status, the URL that answered and the mirrors of bundle, for the subscription subID (the
// active one when empty). Expects mu held; the caller saves.
void applySubBundleMeta(app::App& a, const std::string& subID, const SubBundle& bundle,
                        const Notify& notify = desktopNotify());

}  // namespace tolvo::subscription
