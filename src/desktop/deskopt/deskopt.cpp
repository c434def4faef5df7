/*
 * Turns raw state into the window's status and account classes and select values, and picks the
 * fastest measured link. Each function reads only its arguments and the shared marker lists, so
 * the engine and the window get the same answer for the same input.
 */
#include "desktop/deskopt/deskopt.h"

#include <array>
#include <span>

#include "base/status_texts.h"
#include "base/text.h"

namespace tolvo::deskopt {
namespace {

constexpr std::array<std::string_view, 4> kBypassWords{"bypass", "обход", "вне VPN", "напрямую"};

bool containsAny(std::string_view s, std::span<const std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Running wins over any status text. Failure markers are checked before in-progress ones, so a
// text holding both counts as failed.
int ClassifyStatus(bool running, std::string_view status) {
  if (running) return kStatusConnected;
  // Byte-wise lower-casing would leave "Ошибка" as it is; the Cyrillic-aware one is needed here.
  const std::string s = base::toLower(base::trim(status));
  if (containsAny(s, base::kStatusFailedMarkers)) return kStatusFailed;
  if (containsAny(s, base::kStatusInProgressMarkers)) return kStatusInProgress;
  return kStatusIdle;
}

int ClassifyAccount(int64_t daysLeft, bool enabled, std::string_view blockReason) {
  if (!enabled || !base::trim(blockReason).empty()) return kAccountUrgent;
  if (daysLeft < 0) return kAccountNone;
  // Example: 8 days or more is Fine, 7 down to 3 is Soon, and 2 down to 0 is Urgent.
  if (daysLeft > 7) return kAccountFine;
  if (daysLeft >= 3) return kAccountSoon;
  return kAccountUrgent;
}

std::string ModeFromOption(std::string_view label) {
  if (label.find("браузер") != std::string_view::npos || label.starts_with("proxy")) return "proxy";
  return "tun";
}

std::string RouteFromOption(std::string_view label) {
  if (containsAny(label, kBypassWords)) return "bypass-ru";
  return "proxy-all";
}

std::string PickFastestRaw(const std::vector<std::string>& links, const LatencyTable& latency) {
  const std::string* best = nullptr;
  int64_t bestMs = 0;
  for (const auto& link : links) {
    if (base::trim(link).empty()) continue;
    auto it = latency.find(link);
    if (it == latency.end() || it->second < 0) continue;
    // Strict < keeps the earlier link on a tie. Skipped links are blank ones and those without a
    // non-negative measurement.
    if (!best || it->second < bestMs) best = &link, bestMs = it->second;
  }
  if (best) return *best;
  return links.empty() ? std::string() : links.front();
}

}  // namespace tolvo::deskopt
