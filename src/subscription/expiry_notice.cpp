/*
 * Picks which expiry warning is due, builds its Russian text and shows it once per stage and
 * expiry date, only during Moscow daytime. expiryDueKind turns the seconds left into a stage and
 * compares it with the stage and expiry already recorded in the state. syncExpiryNotice runs while
 * the caller holds mu: it checks the day window, calls notify, then records the kind and expiry so
 * the next check stays silent. zoneHour falls back to a fixed UTC+3 when the zone data is missing.
 */
#include "subscription/expiry_notice.h"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>

#include "base/saturate.h"
#include "host/notify.h"
#include "subscription/account_state.h"

namespace tolvo::subscription {
namespace {

// A later stage outranks an earlier one; an empty or unknown recorded kind ranks 0, so any real
// stage beats it.
int stageRank(std::string_view kind) {
  if (kind == "d3") return 1;
  if (kind == "d1") return 2;
  if (kind == "expired") return 3;
  return 0;
}

// date::locate_zone throws when the zone is unknown or the database cannot be loaded; null lets
// zoneHour use the fixed offset instead.
const date::time_zone* findZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;  // no zone data, or not this zone
  }
}

}  // namespace

Notify desktopNotify() {
  return [](const std::string& title, const std::string& body) { host::notifyDesktop(title, body); };
}

std::string expiryDueKind(int64_t expire, int64_t nowSec, std::string_view recordedKind,
                          int64_t recordedExpire) {
  // Zero or negative means no known expiry, so there is nothing to warn about.
  if (expire <= 0) return {};
  std::string kind;
  // Example: expire = now + 90000 leaves 90000 seconds, which is above 86400 but within 259200, so
  // the stage is "d3".
  const int64_t left = base::saturatingSub(expire, nowSec);
  if (left <= 0)
    kind = "expired";
  else if (left <= 86400)
    kind = "d1";
  else if (left <= 259200)
    kind = "d3";
  else
    return {};
  // An expiry more than 129600 seconds (36 hours) away from the recorded one counts as a new term,
  // so its stage shows again even at a lower rank; a recorded expiry of 0 leaves the rank alone to
  // decide.
  const bool moved = recordedExpire != 0 && base::saturatingDistance(recordedExpire, expire) > 129600;
  return stageRank(kind) > stageRank(recordedKind) || moved ? kind : std::string();
}

// Russian plural agreement: 21 gives "день", 11 gives "дней", 3 gives "дня", 13 gives "дней".
std::string russianDaysWord(int64_t n) {
  const int64_t d10 = n % 10, d100 = n % 100;
  if (d10 == 1 && d100 != 11) return "день";
  if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return "дня";
  return "дней";
}

NoticeText expiryNoticeText(std::string_view kind, int64_t expire, int64_t nowSec) {
  if (kind == "d1")
    return {"Подписка заканчивается завтра",
            "Продлите в Telegram-боте или кабинете, чтобы доступ не прервался."};
  if (kind == "expired")
    return {"Срок подписки закончился", "VPN недоступен до продления. Откройте приложение или бота."};
  // Clamped to at least 1 so the title never reads "через 0 дней".
  const int64_t days = std::max<int64_t>(1, daysUntil(expire, nowSec));
  return {"Подписка заканчивается через " + std::to_string(days) + " " + russianDaysWord(days),
          "Продлите в боте или кабинете, чтобы VPN не отключился."};
}

NoticeText pausedNoticeText() {
  return {"Доступ приостановлен", "Подписка на паузе. Продлите в боте или кабинете."};
}

int zoneHour(int64_t unixSec, std::string_view zone) {
  const auto at = date::sys_seconds{std::chrono::seconds{unixSec}};
  if (const date::time_zone* tz = findZone(zone)) {
    try {
      const auto local = tz->to_local(at);
      // Local time minus local midnight gives the time of day, and its hours are the local hour.
      return static_cast<int>(date::make_time(local - date::floor<date::days>(local)).hours().count());
    } catch (...) {
      // fall through to the fixed offset
    }
  }
  // C++ % keeps the sign of the dividend, so a negative time gives a negative remainder, which the
  // next line corrects. Example: unixSec 0 gives 10800 seconds, hour 3.
  int64_t secOfDay = (unixSec + 3 * 3600) % 86400;
  if (secOfDay < 0) secOfDay += 86400;
  return static_cast<int>(secOfDay / 3600);
}

bool expiryInDayWindow(int64_t unixSec) {
  const int h = zoneHour(unixSec);
  return h >= 8 && h <= 20;
}

void syncExpiryNotice(app::State& st, int64_t nowSec, const Notify& notify) {
  // A state without an expiry or without any subscription never gets a notice.
  if (st.ExpireAt <= 0 || st.Subs.empty()) return;
  const std::string kind = expiryDueKind(st.ExpireAt, nowSec, st.ExpiryNoticeKind, st.ExpiryNoticeExpire);
  // Outside the window nothing is recorded, so the first check inside it shows the notice.
  if (kind.empty() || !expiryInDayWindow(nowSec)) return;
  // notify-send is started, not waited for, while the caller holds mu: the notice and its record
  // belong to one step.
  const NoticeText text = expiryNoticeText(kind, st.ExpireAt, nowSec);
  // The record is written only after notify, on the same path, so a shown notice is always
  // recorded.
  notify(text.title, text.body);
  st.ExpiryNoticeKind = kind;
  st.ExpiryNoticeExpire = st.ExpireAt;
}

}  // namespace tolvo::subscription
