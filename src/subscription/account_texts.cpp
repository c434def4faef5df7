/*
 * Builds the account's display strings from app::State alone. Each label walks an ordered chain of
 * cases in which the first match wins. When the active subscription has its own expiry, its expiry
 * and traffic are used in place of the state-wide values. accountCards gathers the four labels and
 * the bar percentage. accountChipText joins the informative labels into one line and falls back to
 * the account name.
 */
#include "subscription/account_texts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "base/text.h"
#include "subscription/account_state.h"

namespace tolvo::subscription {
namespace {

// Fixed decimals with a full stop whatever LC_NUMERIC says. The buffer holds every digit of the
// largest double; should a value still not fit, its shortest form stands in.
std::string fixed(double v, int decimals) {
  std::array<char, std::numeric_limits<double>::max_exponent10 + 32> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  // When neither the fixed form nor the shortest form fits, a dash is shown.
  if (r.ec != std::errc()) return "—";
  return std::string(buf.data(), r.ptr);
}

const app::Sub* active(const app::State& st) {
  // subWithID has no fallback, so an ActiveID that matches no subscription gives null and callers
  // use the state-wide fields.
  return subWithID(st, st.ActiveID);
}

int64_t activeExpiry(const app::State& st) {
  const app::Sub* s = active(st);
  // A subscription ExpireAt of 0 or less defers to the state's ExpireAt.
  return s && s->ExpireAt > 0 ? s->ExpireAt : st.ExpireAt;
}

bool hasSub(const app::State& st) {
  return !st.Subs.empty();
}

bool usedUp(const app::State& st) {
  const app::Sub* s = active(st);
  // The subscription's byte counts count only when it has its own expiry; a sub with ExpireAt 0 is
  // judged by st.UsedBytes and st.TotalBytes.
  const bool own = s && s->ExpireAt > 0;
  const int64_t used = own ? s->UsedBytes : st.UsedBytes;
  const int64_t total = own ? s->TotalBytes : st.TotalBytes;
  // A total of 0 or less means no limit, which is never used up.
  return total > 0 && used >= total;
}

}  // namespace

std::string formatAccountDate(int64_t unixSec) {
  if (unixSec <= 0) return "—";
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  // localtime_r writes into tm rather than a shared buffer; a null result, for a time it cannot
  // convert, gives the dash.
  if (!localtime_r(&t, &tm)) return "—";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string planLabel(const app::State& st) {
  // The order is: explicit plan name, admin, known plan ids (trimmed, any case), trial flag, any
  // expiry, then guesses from whatever account data is loaded.
  if (std::string p = base::trim(st.AccountPlan); !p.empty()) return p;
  if (st.AccountAdmin) return "админ";
  const std::string id = base::toLower(base::trim(st.AccountPlanID));
  if (id == "d30") return "30 дней";
  if (id == "d60") return "60 дней";
  if (id == "d90") return "90 дней";
  if (id == "eco") return "эко";
  if (id == "trial") return "пробный";
  if (id == "forever") return "бессрочный";
  if (id == "wife") return "семейный";
  if (st.AccountTrial) return "пробный";
  if (activeExpiry(st) > 0) return "оплачен";
  if (!hasSub(st)) return "—";
  // Some account data is loaded but there is no plan, trial or expiry, so the term is shown as
  // unlimited; with nothing loaded the label reads as loading.
  if (!base::trim(st.AccountName).empty() || st.DaysLeft > 0 || st.IpLimit > 0) return "бессрочный";
  return "загрузка…";
}

std::string expiryLabel(const app::State& st, int64_t nowSec) {
  if (!hasSub(st)) return "Срок: —";
  if (st.AccountAdmin) return "Срок: ∞ · бессрочно";
  // A disabled account shows its block reason in place of the term, before any expiry check.
  if (!st.accountEnabled()) {
    std::string reason = base::trim(st.BlockReason);
    return "Срок: " + (reason.empty() ? std::string("приостановлен") : reason);
  }
  const int64_t expire = activeExpiry(st);
  // The term counts as expired from the second it is reached: expire equal to nowSec already reads
  // as expired.
  if (expire > 0 && nowSec >= expire) return "Срок: истёк · до " + formatAccountDate(expire);
  if (expire > 0) {
    // The service's DaysLeft wins when positive; otherwise a started day counts whole, so 1.5 days
    // left shows 2.
    const int64_t days = st.DaysLeft > 0 ? st.DaysLeft : daysUntil(expire, nowSec);
    return "Срок: " + std::to_string(days) + " дн. · до " + formatAccountDate(expire);
  }
  return "Срок: ∞ · бессрочно";
}

std::string devicesLabel(const app::State& st) {
  // Neither limit nor count is known. It reads as loading only when subscriptions exist and no
  // account field or total has arrived yet.
  if (st.IpLimit <= 0 && st.DevicesUsed <= 0) {
    const bool nothingLoaded = hasSub(st) && base::trim(st.AccountName).empty() &&
                               base::trim(st.AccountPlan).empty() && st.ExpireAt == 0 && st.TrafficGb == 0 &&
                               st.TotalBytes == 0;
    return nothingLoaded ? "Устройства: загрузка…" : "Устройства: —";
  }
  if (st.IpLimit > 0 && st.DevicesUsed >= 0)
    return "Устройства: " + std::to_string(st.DevicesUsed) + " из " + std::to_string(st.IpLimit);
  // The limit is known but the service sent no count (-1), so 0 used is shown.
  if (st.IpLimit > 0) return "Устройства: 0 из " + std::to_string(st.IpLimit);
  return "Устройства: " + std::to_string(st.DevicesUsed) + " / ∞";
}

std::pair<std::string, int64_t> trafficLabel(const app::State& st) {
  double usedGb = std::max(0.0, st.UsedGb);
  // Each figure is the larger of the service's GB value and the byte counter; UsedGb 1.2 with
  // UsedBytes 2147483648 gives 2.0.
  if (st.UsedBytes > 0) usedGb = std::max(usedGb, st.UsedBytes / kBytesPerGb);
  double limitGb = std::max(0.0, st.TrafficGb);
  if (st.TotalBytes > 0) limitGb = std::max(limitGb, st.TotalBytes / kBytesPerGb);

  if (!hasSub(st)) return {"Трафик: —", -1};
  // An admin never sees the traffic as used up and gets the normal bar instead.
  if (!st.AccountAdmin && usedUp(st)) return {"Трафик: закончился", 100};
  if (limitGb > 0) {
    // The percentage is cut, not rounded, then clamped: 7.5 of 10 GB gives 75, and 10.4 of 10
    // gives 104, clamped to 100.
    const double pct = std::trunc(usedGb / limitGb * 100);
    return {"Трафик: " + fixed(usedGb, 1) + " / " + fixed(limitGb, 0) + " ГБ",
            static_cast<int64_t>(std::clamp(pct, 0.0, 100.0))};
  }
  // Without a limit there is no bar, so the percentage is -1.
  if (usedGb <= 0) return {"Трафик: 0 ГБ / ∞", -1};
  return {"Трафик: " + fixed(usedGb, 1) + " ГБ / ∞", -1};
}

AccountCards accountCards(const app::State& st, int64_t nowSec) {
  AccountCards c;
  c.plan = hasSub(st) ? "Тариф: " + planLabel(st) : "Тариф: —";
  c.expiry = expiryLabel(st, nowSec);
  c.devices = devicesLabel(st);
  std::tie(c.traffic, c.quotaPct) = trafficLabel(st);
  return c;
}

std::string accountChipText(const app::State& st, int64_t nowSec) {
  const AccountCards c = accountCards(st, nowSec);
  std::vector<std::string> parts;
  for (const std::string* card : {&c.plan, &c.expiry, &c.devices, &c.traffic}) {
    std::string t = base::trim(*card);
    // Cards that end in ": —" carry nothing and are left out of the chip.
    if (t.empty() || t.ends_with(": —")) continue;
    parts.push_back(std::move(t));
  }
  if (!parts.empty()) return base::join(parts, " · ");
  if (std::string name = base::trim(st.AccountName); !name.empty()) return name;
  return hasSub(st) ? "подписка без срока и лимита" : "аккаунт не загружен";
}

}  // namespace tolvo::subscription
