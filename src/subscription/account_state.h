// The account as the state holds it: copying answers in, and the two rules the connect path
// relies on (expired, and why connecting is refused).
#pragma once

#include <cstdint>
#include <string>

#include "app/state.h"
#include "base/builtin_settings.h"
#include "subscription/account_status.h"

namespace tolvo::subscription {

inline constexpr double kBytesPerGb = 1073741824.0;  // 2^30

// The first subscription whose ID is id, without the fallback to the first one.
app::Sub* subWithID(app::State& st, const std::string& id);
const app::Sub* subWithID(const app::State& st, const std::string& id);

void applyAccountStatus(app::State& st, const AccountStatus& acc,
                        const base::ServiceEndpoints& ep = base::builtinEndpoints());
// Expiry and traffic from a subscription answer's usage header; nowSec gives the days left.
void applyUserInfo(app::State& st, int64_t expire, int64_t used, int64_t total, int64_t nowSec);
// The days left until expire, a started day counting as a whole one.
int64_t daysUntil(int64_t expire, int64_t nowSec);

bool subscriptionExpired(const app::State& st, int64_t nowSec);
bool quotaExhausted(const app::State& st);
// Why connecting is refused, or empty.
std::string connectBlockReason(const app::State& st, int64_t nowSec);

}  // namespace tolvo::subscription
