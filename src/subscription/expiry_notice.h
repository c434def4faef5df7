// Desktop warnings before and when the subscription ends: one per stage and expiry, only in
// daytime hours of Moscow time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/state.h"

namespace tolvo::subscription {

// Shows one notification (title, body); the desktop's notifier in the client.
using Notify = std::function<void(const std::string& title, const std::string& body)>;
Notify desktopNotify();

struct NoticeText {
  std::string title;
  std::string body;
};

// "d3", "d1", "expired" or empty: the stage to notify now.
std::string expiryDueKind(int64_t expire, int64_t nowSec, std::string_view recordedKind,
                          int64_t recordedExpire);
NoticeText expiryNoticeText(std::string_view kind, int64_t expire, int64_t nowSec);
NoticeText pausedNoticeText();
// "день", "дня" or "дней" for n.
std::string russianDaysWord(int64_t n);
// The hour (0-23) of unixSec in zone; a zone missing from the system's data counts as a fixed
// "MSK" at 3 hours east of UTC.
int zoneHour(int64_t unixSec, std::string_view zone = "Europe/Moscow");
// From 08:00 to 20:59 Moscow time.
bool expiryInDayWindow(int64_t unixSec);
// Shows a due notice and records it in the state; the caller holds mu and saves.
void syncExpiryNotice(app::State& st, int64_t nowSec, const Notify& notify);

}  // namespace tolvo::subscription
