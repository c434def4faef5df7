// The subscription routes: add, remove, select and refresh. Fetching and filtering run without mu;
// the list changes under it, and the slow work goes to tasks so that the reply comes back at once.
#include <mutex>
#include <string>
#include <vector>

#include "api/routes.h"
#include "base/status_texts.h"
#include "base/text.h"
#include "engine/active_refresh.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/filter_actions.h"
#include "engine/sub_adopt.h"
#include "links/endpoint_keys.h"
#include "subscription/account_refresh.h"
#include "subscription/account_state.h"
#include "subscription/device_limit.h"
#include "subscription/fetch_subscription.h"
#include "subscription/sub_files.h"

namespace tolvo::api {

namespace {

constexpr const char* kTooLarge = "Слишком большой запрос";
constexpr const char* kNoActiveSub = "Нет активной подписки";

void writeDeviceLimit(Reply& res, const subscription::DeviceLimit& d) {
  std::string msg = base::trim(d.Msg);
  if (msg.empty()) msg = "Лимит устройств TOLVO — отвяжите слот в кабинете";
  res.status = 403;
  writeJSON(res,
            nlohmann::json{{"ok", false}, {"code", d.Code}, {"error", msg}, {"cabinet_url", d.CabinetURL}});
}

// The account fields of the subscription that was active before, rebuilt from the active one.
void rebuildAccountLocked(app::App& a) {
  app::State& st = a.state;
  st.DevicesUsed = -1;
  st.IpLimit = 0;
  st.UsedGb = 0;
  st.TrafficGb = 0;
  st.BlockReason.clear();
  const app::Sub* s = st.activeSub();
  st.AccountName = s ? base::trim(s->Label) : "";
  if (s && s->ExpireAt > 0) {
    subscription::applyUserInfo(st, s->ExpireAt, s->UsedBytes, s->TotalBytes, a.clock->unixMs() / 1000);
  } else {
    st.ExpireAt = 0;
    st.UsedBytes = 0;
    st.TotalBytes = 0;
    st.DaysLeft = 0;
  }
}

// Filters a newly added subscription and tells the outcome on the status line.
void addFilterTask(app::App& a, const std::string& id, const std::string& label,
                   const std::vector<std::string>& feed, const std::string& previous) {
  auto kept = engine::applyFilteredNodes(a, id, feed, previous);
  std::lock_guard lock(a.mu);
  if (!kept)
    a.status = base::kStatusSaved + label + " · серверов " + std::to_string(feed.size()) +
               " · фильтр: " + app::shortErr(kept.error());
  else
    a.status = base::kStatusSaved + label + " · рабочих " + std::to_string(kept->size());
}

// Filters the refreshed subscription, keeping the tunnel up, and reconnects when the pick moved
// the tunnel elsewhere (or the tunnel was wanted but down).
void refreshFilterTask(app::App& a, bool wasAlive, bool wasWanted, const std::string& noted) {
  auto filtered = engine::selectFilteredFastestOpts(a, true);
  size_t poolSize = 0;
  std::string chosen;
  {
    std::lock_guard lock(a.mu);
    if (const app::Sub* s = a.state.activeSub()) {
      poolSize = s->Filtered.empty() ? s->workingNodes().size() : s->Filtered.size();
      chosen = base::trim(s->ActiveRaw);
    }
  }
  bool reconnected = false;
  if (filtered && a.wantConnected.load() && engine::reconnectAfterFilter(wasAlive, wasWanted, noted, chosen))
    reconnected = engine::requestConnect(a, {.stick = true}).ok();
  std::lock_guard lock(a.mu);
  if (!filtered) {
    a.status = "Подписка обновлена · фильтр: " + app::shortErr(filtered.error());
    return;
  }
  a.status = "Подписка обновлена · рабочих " + std::to_string(poolSize);
  if (reconnected)
    a.status += " · смена ключа";
  else if (wasAlive)
    a.status += " · туннель без разрыва";
}

}  // namespace

void handleAdd(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  // Refused as the window's decoder would refuse it: no JSON, no object, or a member of another
  // type; a null or unknown member is absent.
  const auto body = BodyMembers::read(req, {"url", "content"});
  if (!body.decoded || !(body.isObject || body.isNull) || body.mistyped)
    return writeRefusal(res, 400, "Нужна ссылка или файл");
  if (body.tooLarge) return writeRefusal(res, 400, kTooLarge);
  std::string input = base::trim(body.text("url"));
  const std::string content = base::trim(body.text("content"));
  if (input.empty() && !content.empty()) {
    const subscription::SubFile file = subscription::parseSubscriptionFile(content);
    if (!file.found) return writeRefusal(res, 400, "В файле нет ссылки подписки");
    input = base::trim(file.url);
  }
  if (input.empty()) return writeRefusal(res, 400, "Нужна ссылка");

  auto bundle = subscription::fetchSubscription(a, input, ctx.fetch);
  if (!bundle) {
    if (const subscription::DeviceLimit* d = subscription::findDeviceLimit(bundle.error()))
      return writeDeviceLimit(res, *d);
    return writeRefusal(res, 400, bundle.error().text());
  }
  auto added = engine::adoptBundle(a, input, *bundle);
  if (!added)
    return writeRefusal(res, added.error().is(base::ErrorKind::NotFound) ? 400 : 500, added.error().text());

  const auto& spawn = ctx.fetch.access.spawn;
  spawn([&a, access = ctx.fetch.access] { subscription::refreshAccountQuiet(a, access); });
  spawn([&a, sub = *added] { addFilterTask(a, sub.id, sub.label, sub.feed, sub.previous); });
  writeJSON(res, nlohmann::json{{"ok", true}, {"nodes", added->feed.size()}, {"filtering", true}});
}

void handleRemove(ApiContext& ctx, const Request&, Reply& res) {
  app::App& a = ctx.app;
  {
    std::lock_guard lock(a.mu);
    app::State& st = a.state;
    const app::Sub* active = st.activeSub();
    if (!active) return writeRefusal(res, 400, kNoActiveSub);
    const std::string id = active->ID;
    (void)engine::stopLocked(a);  // stopping cannot fail
    std::erase_if(st.Subs, [&](const app::Sub& s) { return s.ID == id; });
    st.SubsNil = false;
    if (!st.Subs.empty()) {
      st.ActiveID = st.Subs.front().ID;
    } else {
      // The one-key session belongs to the subscriptions; the origins stay for the next login.
      st.ActiveID.clear();
      st.TolvoPublicID.clear();
      st.TolvoAccess.clear();
      st.TolvoRefresh.clear();
    }
    (void)a.saveErr();  // a failed save shows on the status line itself
    a.status = "Подписка удалена";
  }
  writeJSON(res, nlohmann::json{{"ok", true}});
}

void handleSelect(ApiContext& ctx, const Request& req, Reply& res) {
  app::App& a = ctx.app;
  // Whatever does not read as a text counts as empty; only a text past the largest subscription
  // is refused, as it would be stored as it came.
  const auto body = BodyMembers::read(req, {"sub_id", "raw"});
  if (body.tooLarge) return writeRefusal(res, 400, kTooLarge);
  const std::string subID = body.text("sub_id");
  const std::string raw = body.text("raw");
  bool due = false;
  {
    std::lock_guard lock(a.mu);
    app::State& st = a.state;
    // Checked before anything changes: an unknown id would otherwise leave the first subscription
    // active behind the user's back.
    if (!subID.empty() && !subscription::subWithID(st, subID))
      return writeRefusal(res, 400, "Подписка не найдена");
    if (!raw.empty() && subID.empty() && !st.activeSub()) return writeRefusal(res, 400, kNoActiveSub);
    if (!subID.empty()) st.ActiveID = subID;
    if (!raw.empty()) {
      const std::string activeID = st.activeSub()->ID;
      for (auto& s : st.Subs)
        if (s.ID == activeID) s.ActiveRaw = raw;
    }
    rebuildAccountLocked(a);
    (void)a.saveErr();  // a failed save shows on the status line itself
    due = a.alive.load() && !raw.empty() && !links::sameTunnelEndpoint(raw, a.connectedRaw);
  }

  base::Status connected;
  // The user chose this link: the connect must not trade it for a faster one.
  if (due) connected = engine::requestConnect(a, {.stick = true});
  // Started after the reconnect, so that the refresh continues the link now connected rather than
  // the one the user just left.
  ctx.fetch.access.spawn([&a, fetch = ctx.fetch] {
    subscription::refreshAccountQuiet(a, fetch.access);
    // A refresh in the background shows its failure on the status line.
    (void)engine::refreshActiveOpts(a, true, false, fetch);
  });
  if (!connected) return writeRefusal(res, 400, connected.error().text());
  writeJSON(res, nlohmann::json{{"ok", true}, {"reconnected", due}});
}

void handleRefresh(ApiContext& ctx, const Request&, Reply& res) {
  app::App& a = ctx.app;
  const bool wasAlive = a.alive.load(), wasWanted = a.wantConnected.load();
  std::string noted;
  {
    std::lock_guard lock(a.mu);
    noted = base::trim(a.connectedRaw);
  }
  auto refreshed = engine::refreshActiveOpts(a, false, false, ctx.fetch);
  if (!refreshed) return writeRefusal(res, 400, refreshed.error().text());
  // Another refresh holds the subscription: this one did nothing, so it must not say it did.
  if (!refreshed->ran) return writeRefusal(res, 400, "Подписка уже обновляется");
  a.setStatus("Подписка обновлена · фильтр рабочих…");
  ctx.fetch.access.spawn(
      [&a, wasAlive, wasWanted, noted] { refreshFilterTask(a, wasAlive, wasWanted, noted); });
  writeJSON(res, nlohmann::json{{"ok", true}, {"filtering", true}});
}

}  // namespace tolvo::api
