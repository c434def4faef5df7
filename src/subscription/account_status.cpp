/*
 * Decodes and fetches the control plane's account answer, and works out the keys an account is
 * looked up by. fetchAccountStatus sends a GET to the origin's /pay/account/<key> over the pinned
 * client. It hands the body and HTTP status to decodeAccountStatus, which reads each member
 * through Reader, so one mistyped member rejects the whole answer. accountKeys lists the keys to
 * try: the subscription identity first, then the VLESS user id that uuidFromNodes finds.
 */
#include "subscription/account_status.h"

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "links/share_link.h"
#include "subscription/service_access.h"
#include "subscription/subid/subid.h"

namespace tolvo::subscription {
namespace {

using base::Error;

// Reads one member the way a typed decoder does: absent or null keeps the default, a value of
// another type is a decoding error.
class Reader {
 public:
  explicit Reader(const base::Json& j) : j_(j) {}
  bool failed() const { return failed_; }

  template <class T>
  void read(const char* key, T& out) {
    // failed_ only ever turns true, so later reads still run and the caller checks failed() once,
    // after all members are read.
    if (!base::readField(j_, key, out)) failed_ = true;
  }

 private:
  const base::Json& j_;
  bool failed_ = false;
};

}  // namespace

bool jsonHasBool(std::string_view body, std::string_view key) {
  auto j = base::parseJSON(body);
  return j && j->is_object() && j->contains(std::string(key));
}

base::Result<AccountStatus> decodeAccountStatus(std::string_view body, long httpStatus) {
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return Error("ответ аккаунта не читается");
  AccountStatus st;
  // These start at values unlike the struct defaults so the checks after reading decide them by
  // whether the key was sent at all.
  st.Enabled = false;
  st.Live = false;
  st.DevicesUsed = 0;
  Reader r(*j);
  r.read("ok", st.OK);
  r.read("name", st.Name);
  r.read("expires", st.Expires);
  r.read("days_left", st.DaysLeft);
  r.read("used_gb", st.UsedGb);
  r.read("traffic_gb", st.TrafficGb);
  r.read("enabled", st.Enabled);
  r.read("live", st.Live);
  r.read("admin", st.Admin);
  r.read("block_reason", st.BlockReason);
  r.read("ip_limit", st.IpLimit);
  r.read("devices_used", st.DevicesUsed);
  r.read("hwid_enforce", st.HwidEnforce);
  r.read("cabinet_url", st.CabinetURL);
  r.read("plan", st.Plan);
  r.read("plan_id", st.PlanID);
  r.read("trial", st.Trial);
  r.read("error", st.Error);
  if (r.failed()) return Error("ответ аккаунта не читается");

  // An answer with ok false, a blank error and a status of 400 or more gets a message naming the
  // status; status 403 gives "ошибка HTTP 403".
  if (!st.OK && base::trim(st.Error).empty() && httpStatus >= 400)
    st.Error = "ошибка HTTP " + std::to_string(httpStatus);
  // An absent key means true, but a key sent as null stays false, because Reader keeps the default
  // while contains still sees the key.
  if (!j->contains("enabled")) st.Enabled = true;
  if (!j->contains("live")) st.Live = true;
  // Only an absent key yields -1 (no value); a sent 0 stays 0.
  if (!j->contains("devices_used") && st.DevicesUsed == 0) st.DevicesUsed = -1;
  return st;
}

base::Result<AccountStatus> fetchAccountStatus(std::string_view origin, std::string_view key,
                                               std::string_view deviceID,
                                               const PinnedClientSettings& pinned) {
  std::string o = base::trim(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  const std::string k = base::trim(key);
  if (o.empty() || k.empty()) return Error("нет origin/uuid");

  base::HttpRequest req;
  // The key is escaped as one path segment, so a '/' or '?' in it cannot change the request path.
  req.url = o + "/pay/account/" + base::pathSegmentEscape(k);
  req.headers = {{"User-Agent", kClientUserAgent}, {"Accept", "application/json"}};
  if (!deviceID.empty()) req.headers.emplace_back("X-Device-Id", std::string(deviceID));
  req.maxBody = kAccountBodyLimit;
  auto resp = pinnedHTTPClient(kAccountTimeoutMs, pinned)->send(std::move(req));
  if (!resp) return resp.error();
  return decodeAccountStatus(resp->body, resp->head.status);
}

std::string uuidFromNodes(const std::vector<std::string>& nodes) {
  for (const std::string& raw : nodes)
    if (auto n = links::parseVless(raw); n && !n->UUID.empty()) return n->UUID;
  return {};
}

std::vector<std::string> accountKeys(const app::Sub* s) {
  std::vector<std::string> keys;
  if (!s) return keys;
  if (std::string id = base::trim(subid::FromURL(s->URL)); !id.empty()) keys.push_back(id);
  // The user id is added only when it differs from the first key, so the list never repeats a key.
  if (std::string uuid = base::trim(uuidFromNodes(s->Nodes));
      !uuid.empty() && (keys.empty() || keys[0] != uuid))
    keys.push_back(uuid);
  return keys;
}

}  // namespace tolvo::subscription
