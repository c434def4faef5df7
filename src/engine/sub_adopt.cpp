/*
 * Turns a fetched subscription bundle into the stored, active subscription record. The feed is
 * parsed first, outside mu; every state change then happens under one hold of mu, from finding a
 * record with the same address to saving. A renewed record keeps its id, expiry and usage
 * counters, and the new active link prefers the one it had before.
 */
#include "engine/sub_adopt.h"

#include <algorithm>
#include <mutex>

#include "base/status_texts.h"
#include "base/text.h"
#include "engine/active_refresh.h"
#include "engine/pool_rules.h"
#include "subscription/labels.h"
#include "subscription/sub_meta.h"
#include "subscription/subid/subid.h"

namespace tolvo::engine {

base::Result<AdoptedSub> adoptBundle(app::App& a, const std::string& input,
                                     const subscription::SubBundle& bundle) {
  const auto [feed, nodes] = parseFeed(bundle.URIs);
  if (feed.empty()) return base::Error("В подписке нет серверов", base::ErrorKind::NotFound);

  AdoptedSub out;
  out.feed = feed;
  std::lock_guard lock(a.mu);
  app::State& st = a.state;
  auto found = std::find_if(st.Subs.begin(), st.Subs.end(),
                            [&](const app::Sub& s) { return subid::SameURL(s.URL, input); });
  const bool had = found != st.Subs.end();
  out.label = subscription::resolveSubLabel(bundle.Title, had ? found->Label : "", nodes);
  if (had) out.previous = found->ActiveRaw;

  app::Sub rec;
  rec.ID = app::newID();
  const std::string answered = base::trim(bundle.FetchedURL);
  // The address the fetch ended at is kept only when it is http or https; otherwise the typed
  // input stays.
  rec.URL = answered.starts_with("http://") || answered.starts_with("https://") ? answered : input;
  rec.Label = out.label;
  rec.Nodes = feed;
  rec.Filtered = poolFromFeedRaws(feed, st.allowUdp(), st.allowTcp(), kPoolSize);
  // When the protocol filter leaves nothing, the whole feed becomes the pool, so Filtered is not
  // empty here.
  if (rec.Filtered.empty()) rec.Filtered = feed;
  rec.ActiveRaw = preferStableAmong(rec.Filtered, out.previous);
  // Falls back to a stable pick among all parsed nodes when the pool gives none.
  if (rec.ActiveRaw.empty()) rec.ActiveRaw = pickStableRaw(nodes);
  if (had) {
    rec.ID = found->ID;
    rec.ExpireAt = found->ExpireAt;
    rec.UsedBytes = found->UsedBytes;
    rec.TotalBytes = found->TotalBytes;
    if (base::trim(found->URL).starts_with("http")) rec.URL = subid::PreferBetterURL(rec.URL, found->URL);
    *found = rec;
  } else {
    st.Subs.push_back(rec);
  }
  out.id = rec.ID;
  st.Subs = subscription::dedupeSubsByIdentity(std::move(st.Subs), out.id);
  st.SubsNil = false;
  st.ActiveID = out.id;
  subscription::applySubBundleMeta(a, out.id, bundle);
  if (auto saved = a.saveErr(); !saved)
    return base::Error("Подписка не записалась на диск: " + saved.error().text());
  a.status = base::kStatusSaved + out.label + " · " + std::to_string(feed.size()) + " серверов · фильтр…";
  return out;
}

}  // namespace tolvo::engine
