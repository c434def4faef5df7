/*
 * Folds account answers and subscription usage figures into the app State, and decides from that
 * State whether a connection is blocked. applyAccountStatus writes the global account fields, then
 * copies expiry and byte totals onto the active subscription. subscriptionExpired and
 * quotaExhausted prefer an active subscription's own figures when it has an expiry date, and fall
 * back to the global ones otherwise. connectBlockReason runs these checks in a fixed order and
 * returns the first reason found, or an empty string.
 */
#include "subscription/account_state.h"

#include <cstdint>

#include "base/saturate.h"
#include "base/text.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {

app::Sub* subWithID(app::State& st, const std::string& id) {
  for (auto& s : st.Subs)
    if (s.ID == id) return &s;
  return nullptr;
}

const app::Sub* subWithID(const app::State& st, const std::string& id) {
  for (const auto& s : st.Subs)
    if (s.ID == id) return &s;
  return nullptr;
}

namespace {

// Cut to a whole number; a limit too large for the counter is held at its top instead of overflowing.
int64_t gbToBytes(double gb) {
  const double bytes = gb * kBytesPerGb;
  // 9.2e18 lies just below INT64_MAX, so the cast never overflows.
  return bytes >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(bytes);
}

}  // namespace

int64_t daysUntil(int64_t expire, int64_t nowSec) {
  // Rounds up to whole days. For example, 86401 s left gives (86401+86399)/86400 = 2, and 1 s left
  // gives 1. The saturating steps keep extreme timestamps from wrapping.
  return base::saturatingAdd(base::saturatingSub(expire, nowSec), 86399) / 86400;
}

void applyAccountStatus(app::State& st, const AccountStatus& acc, const base::ServiceEndpoints& ep) {
  st.ExpireAt = acc.Expires;
  // An admin account, or one with no expiry date, shows 0 days left.
  st.DaysLeft = acc.Admin || acc.Expires < 1 ? 0 : acc.DaysLeft;
  st.UsedGb = acc.UsedGb;
  st.TrafficGb = acc.TrafficGb;
  st.AccountName = base::trim(acc.Name);
  st.BlockReason = base::trim(acc.BlockReason);
  st.AccountEnabled = acc.Enabled && acc.Live;
  st.AccountAdmin = acc.Admin;
  st.AccountTrial = acc.Trial;
  // An empty plan, a non-positive IP limit or a negative device count keeps the stored value
  // rather than erasing it.
  if (std::string p = base::trim(acc.Plan); !p.empty()) st.AccountPlan = p;
  if (std::string p = base::trim(acc.PlanID); !p.empty()) st.AccountPlanID = p;
  if (acc.IpLimit > 0) st.IpLimit = acc.IpLimit;
  if (acc.DevicesUsed >= 0) st.DevicesUsed = acc.DevicesUsed;

  if (std::string cab = base::trim(acc.CabinetURL); !cab.empty()) {
    const app::Sub* active = st.activeSub();
    // The link is opened in the user's browser: only the service's own hosts or the subscription's.
    if (auto safe = safeCabinetURL(cab, active ? active->URL : std::string(), ep)) st.CabinetURL = *safe;
  }

  // A total of 0 is what quotaExhausted treats as no limit.
  if (acc.Admin || acc.TrafficGb <= 0) {
    st.TotalBytes = 0;
    st.TrafficGb = 0;
  } else {
    st.TotalBytes = gbToBytes(acc.TrafficGb);
  }
  if (acc.UsedGb >= 0) st.UsedBytes = gbToBytes(acc.UsedGb);

  // The per-subscription copy is what the expiry and quota checks read first.
  if (app::Sub* s = subWithID(st, st.ActiveID)) {
    s->ExpireAt = acc.Expires;
    s->TotalBytes = st.TotalBytes;
    s->UsedBytes = st.UsedBytes;
  }
}

void applyUserInfo(app::State& st, int64_t expire, int64_t used, int64_t total, int64_t nowSec) {
  st.ExpireAt = expire;
  // daysUntil is only used for a future expiry; a past or absent one gives 0.
  st.DaysLeft = expire > 0 && expire > nowSec ? daysUntil(expire, nowSec) : 0;
  st.UsedBytes = used;
  st.TotalBytes = total;
}

bool subscriptionExpired(const app::State& st, int64_t nowSec) {
  if (st.AccountAdmin) return false;
  const app::Sub* active = st.activeSub();
  // For example, an active subscription with ExpireAt 0 falls back to State.ExpireAt.
  const int64_t expire = active && active->ExpireAt > 0 ? active->ExpireAt : st.ExpireAt;
  return expire > 0 && nowSec >= expire;
}

bool quotaExhausted(const app::State& st) {
  if (st.AccountAdmin) return false;
  const app::Sub* active = st.activeSub();
  // The used and total figures come as a pair from one source, never mixed.
  const bool own = active && active->ExpireAt > 0;
  const int64_t used = own ? active->UsedBytes : st.UsedBytes;
  const int64_t total = own ? active->TotalBytes : st.TotalBytes;
  return total > 0 && used >= total;
}

std::string connectBlockReason(const app::State& st, int64_t nowSec) {
  bool any = false;
  // A subscription counts if it has nodes or a non-blank URL.
  for (const auto& s : st.Subs) any = any || !s.Nodes.empty() || !base::trim(s.URL).empty();
  if (!any) return "Нет подписки";
  if (subscriptionExpired(st, nowSec)) return "Подписка истекла";
  if (quotaExhausted(st)) return "Трафик закончился";
  // An unknown AccountEnabled, with no answer yet, does not block.
  if (st.AccountEnabled.has_value() && !*st.AccountEnabled) {
    std::string reason = base::trim(st.BlockReason);
    return reason.empty() ? "Доступ приостановлен" : reason;
  }
  return {};
}

}  // namespace tolvo::subscription
