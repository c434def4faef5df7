/*
 * Performs one GET of a subscription URL and turns the answer into a SubBundle.
 * fetchSubscriptionOnce adds a cache-buster and device headers and sends through a pinned client,
 * either directly or via the local proxy. A 403 becomes a refusal error, and a device-limit
 * refusal carries a cabinet link that has passed safeCabinetURL. An accepted answer is decoded and
 * hands device registration to access.spawn. Its lines are then scanned for share links and mirror
 * directives, which join the mirror lists taken from the headers.
 */
#include "subscription/fetch.h"

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "links/share_link.h"
#include "subscription/decode.h"
#include "subscription/device_limit.h"
#include "subscription/device_registration.h"
#include "subscription/url_safety.h"

namespace tolvo::subscription {
namespace {

using base::Error;

// A missing key and a non-string value both read as empty, so the callers need no type checks.
std::string jsonText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error refusal(const std::string& fetchedURL, const std::string& body, const ServiceAccess& access) {
  base::Json j = base::Json::object();
  // A body that is not a JSON object leaves every field empty, which ends in the generic 403
  // message.
  if (auto parsed = base::parseJSON(body); parsed && parsed->is_object()) j = *parsed;
  std::string code = base::trim(jsonText(j, "code"));
  std::string msg = base::trim(jsonText(j, "error"));
  if (code == "device_limit" || code == "device_required" || code == "device_not_bound") {
    std::string cabinet = base::trim(jsonText(j, "cabinet_url"));
    if (cabinet.empty()) {
      auto u = base::parseURL(fetchedURL);
      // The fallback link is the fetched host's "/app/cabinet"; it still has to pass
      // safeCabinetURL below.
      if (u && !u->scheme.empty() && !u->hostname.empty()) cabinet = "http://" + u->hostname + "/app/cabinet";
    }
    // The link ends up in a browser: only the service's own hosts or the subscription's host.
    auto safe = safeCabinetURL(cabinet, fetchedURL, access.pinned.endpoints);
    // CabinetURL stays empty when the link fails the host check, so no unchecked link is carried.
    return deviceLimitError({
        .Msg = msg.empty() ? "Лимит устройств / HWID — отвяжите слот в боте или кабинете и повторите" : msg,
        .Code = code,
        .CabinetURL = safe ? *safe : std::string(),
    });
  }
  // The server's own error text takes priority over the fixed message for a known code.
  if (!msg.empty()) return Error(msg);
  if (code == "paused") return Error("Доступ приостановлен администратором");
  if (code == "trashed") return Error("Пользователь находится в корзине");
  if (code == "device_no_account") return Error("Устройство не найдено на основном сервере");
  return Error("доступ запрещён (HTTP 403)");
}

bool isShareLink(const std::string& line) {
  return line.starts_with("vless://") || links::isHy2URI(line) || links::isAwgURI(line) ||
         links::isPhantomURI(line);
}

// The text after a directive line's first ":", when it is an http(s) URL.
std::string directiveURL(const std::string& line) {
  // Callers pass only lines that matched a prefix ending in ':', so find always lands on that
  // colon.
  std::string v = base::trim(line.substr(line.find(':') + 1));
  return v.starts_with("http://") || v.starts_with("https://") ? v : std::string();
}

}  // namespace

// Any existing "_" pairs are removed first, so the URL ends up with one fresh value. Example:
// "…?_=1&a=2" at nowMs 5 keeps a=2 and carries _=5. An unparsable or schemeless URL, or an empty
// rebuild, returns url unchanged.
std::string withCacheBuster(const std::string& url, int64_t nowMs) {
  auto u = base::parseURL(url);
  if (!u || u->scheme.empty()) return url;
  auto pairs = base::parseQueryPairs(u->rawQuery);
  std::erase_if(pairs, [](const auto& p) { return p.first == "_"; });
  pairs.emplace_back("_", std::to_string(nowMs));
  std::string out = base::withRawQuery(url, base::encodeQueryPairs(std::move(pairs)));
  return out.empty() ? url : out;
}

base::Result<SubBundle> fetchSubscriptionOnce(const std::string& url, SubTransport via,
                                              const ServiceAccess& access) {
  base::HttpRequest req;
  // Only the request carries the cache-buster; FetchedURL later keeps the plain url.
  req.url = withCacheBuster(url, access.clock->unixMs());
  req.headers = {{"User-Agent", kClientUserAgent},
                 {"X-Device-Id", access.deviceID()},
                 {"Cache-Control", "no-cache"},
                 {"Pragma", "no-cache"}};
  // A panel server answers as the service's own site only under the service's name.
  if (auto u = base::parseURL(url); u && isPanelControlIP(u->hostname, access.pinned.endpoints))
    req.headers.emplace_back("Host", base::toLower(base::trim(access.pinned.endpoints.domain)));
  req.maxBody = kSubBodyLimit + 1;
  req.keepPartial = true;  // a body cut short still counts for what arrived
  auto client = via == SubTransport::Direct
                    ? pinnedHTTPClient(kSubFetchTimeoutMs, access.pinned)
                    : pinnedHTTPClientViaLocalProxy(kSubFetchTimeoutMs, access.pinned);
  auto resp = client->send(std::move(req));
  if (!resp) return resp.error();
  const std::string& raw = resp->body;
  if (raw.size() > kSubBodyLimit) return Error("ответ подписки слишком большой");

  const base::HttpHead& head = resp->head;
  UserInfo usage = parseUserInfo(head.header("subscription-userinfo"));
  std::string status = base::toLower(base::trim(head.header("subscription-status")));
  // The 403 check comes before the general >299 check, so the refusal details in the body are
  // read.
  if (head.status == 403) return refusal(url, raw, access);
  if (head.status > 299)
    return Error("ошибка HTTP " + std::to_string(head.status) + " при загрузке подписки");

  std::string title = parseProfileTitle(head.header("profile-title"));
  std::string text = decodeSubscriptionBody(raw);
  // The lambda captures copies, so the task does not depend on this call's locals. It starts for
  // every status up to 299, even when the answer is then rejected for having no servers.
  access.spawn([url, text, access] { registerDeviceFromSubURL(url, text, access); });
  // The title is taken from the header first, then from the decoded text, then from the raw body.
  if (title.empty()) title = extractProfileTitleFromBody(text);
  if (title.empty()) title = extractProfileTitleFromBody(raw);

  SubBundle b;
  // Header lists come first and body directives are appended; uniqHTTPURLs merges them at the end.
  std::vector<std::string> mirrors = parseCommaURLs(head.header("x-tolvo-mirrors"));
  std::vector<std::string> sites = parseCommaURLs(head.header("x-tolvo-site"));
  for (const std::string& rawLine : base::split(text, '\n')) {
    std::string line = base::trim(rawLine);
    std::string low = base::toLower(line);
    if (isShareLink(line)) {
      b.URIs.push_back(line);
    } else if (low.starts_with("#tolvo-sub-mirror:") || low.starts_with("#tolvo-mirror:")) {
      if (std::string v = directiveURL(line); !v.empty()) mirrors.push_back(v);
    } else if (low.starts_with("#tolvo-site-mirror:")) {
      std::string v = directiveURL(line);
      while (!v.empty() && v.back() == '/') v.pop_back();
      if (!v.empty()) sites.push_back(v);
    }
  }
  // Mirrors alone do not make a usable answer: at least one share link is required.
  if (b.URIs.empty()) return Error("в ответе нет серверов (vless/hy2/awg/phantom)");
  b.Title = title;
  b.ExpireAt = usage.expire;
  b.UsedBytes = usage.used;
  b.TotalBytes = usage.total;
  b.FetchedURL = url;
  b.Status = status;
  b.Mirrors = uniqHTTPURLs(mirrors);
  b.Sites = uniqHTTPURLs(sites);
  return b;
}

}  // namespace tolvo::subscription
