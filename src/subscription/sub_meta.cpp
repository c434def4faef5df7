/*
 * Copies what one fetched bundle reports into the state: expiry and usage into the matching
 * subscription, and for the active one the account's enabled flag, block reason, last good URL and
 * mirror list. The caller holds the lock and saves; syncExpiryNotice runs before the paused notice
 * is judged.
 */
#include "subscription/sub_meta.h"

#include <algorithm>

#include "base/text.h"
#include "subscription/account_state.h"
#include "subscription/subid/subid.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {

void applySubBundleMeta(app::App& a, const std::string& subID, const SubBundle& b, const Notify& notify) {
  app::State& st = a.state;
  const int64_t nowSec = a.clock->unixMs() / 1000;
  const std::string target = subID.empty() ? st.ActiveID : subID;
  const bool isActive = target == st.ActiveID;

  if (app::Sub* s = subWithID(st, target)) {
    // A zero ExpireAt keeps the stored one. Usage and total are taken when positive or when an
    // expiry came with them, so a bundle with an expiry and zero usage resets usage to zero.
    if (b.ExpireAt > 0) s->ExpireAt = b.ExpireAt;
    if (b.UsedBytes > 0 || b.ExpireAt > 0) s->UsedBytes = b.UsedBytes;
    if (b.TotalBytes > 0 || b.ExpireAt > 0) s->TotalBytes = b.TotalBytes;
  }

  const bool paused = base::iequals(base::trim(b.Status), "paused");
  const std::string fetched = base::trim(b.FetchedURL);
  if (isActive) {
    applyUserInfo(st, b.ExpireAt, b.UsedBytes, b.TotalBytes, nowSec);
    if (paused) {
      st.AccountEnabled = false;
      if (base::trim(st.BlockReason).empty()) st.BlockReason = "Доступ приостановлен";
    } else if (!fetched.empty()) {
      st.AccountEnabled = true;
      // Only a reason containing the pause text is cleared; other block reasons stay when a fetch
      // succeeds.
      if (base::toLower(st.BlockReason).find("приостановлен") != std::string::npos) st.BlockReason.clear();
    }
  }

  if (!fetched.empty()) {
    const app::Sub* active = st.activeSub();
    if (isActive || (active && subid::SameURL(fetched, active->URL))) st.LastGoodSubURL = fetched;

    std::vector<std::string> mirrors;
    auto consider = [&](const std::string& raw) {
      std::string m = base::trim(raw);
      if (m.empty() || m == fetched) return;
      if (std::find(mirrors.begin(), mirrors.end(), m) != mirrors.end()) return;
      // A mirror with a subscription identity of its own must match the fetched URL's identity;
      // mirrors without one are kept.
      if (!subid::FromURL(m).empty() && !subid::SameURL(m, fetched)) return;
      // Mirrors become control origins that receive the account key: never this machine.
      if (!parseSafeHTTPURL(m)) return;
      mirrors.push_back(std::move(m));
    };
    for (const auto& m : b.Mirrors) consider(m);
    for (const auto& m : st.SubMirrors) consider(m);
    // Bundle mirrors are considered before the stored ones, so the stored list is what gets cut
    // when there are more than kMaxSubMirrors (8).
    if (mirrors.size() > kMaxSubMirrors) mirrors.resize(kMaxSubMirrors);
    st.SubMirrors = std::move(mirrors);
  }

  syncExpiryNotice(st, nowSec, notify);

  // The paused notice is raised once per pause and not when the expiry is already past.
  if (isActive && paused && (st.ExpireAt <= 0 || st.ExpireAt > nowSec) && st.ExpiryNoticeKind != "paused") {
    const NoticeText text = pausedNoticeText();
    notify(text.title, text.body);
    st.ExpiryNoticeKind = "paused";
  }
}

}  // namespace tolvo::subscription
