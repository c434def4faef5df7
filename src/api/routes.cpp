/*
 * Builds the control API's route table and the guard and reply helpers the server applies to each
 * request. buildRoutes wraps each handler in a Handler closure over the one ApiContext. requireAPI
 * checks the method, then the token, before a guarded handler runs. The write helpers fill a Reply
 * through setContent, which also drops any kept parts. The quit and update handlers write their
 * reply before starting their task.
 */
#include "api/routes.h"

#include <openssl/crypto.h>
#include <strings.h>

#include "base/build_identity.h"
#include "base/crypto.h"
#include "base/task.h"
#include "base/text.h"
#include "selfupdate/update_check.h"

namespace tolvo::api {

bool tokenMatches(const std::string& given, const std::string& want) {
  // Digests have one length, so neither the content nor the length shows in the timing.
  const std::string a = base::sha256(given), b = base::sha256(want);
  // CRYPTO_memcmp runs first and the emptiness test after, so a request without the header is
  // refused even when want is empty too.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !given.empty();
}

std::string Request::header(std::string_view name) const {
  // The size test comes before strncasecmp, so the comparison never reads past either name; with
  // duplicate headers the first wins.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

bool requireAPI(const Route& route, const std::string& token, const Request& req, Reply& res) {
  if (!route.guarded) return true;
  // The method is checked before the token, so a GET to a POST-only route gets 405 with or without
  // a valid token.
  if (route.postOnly && req.method != "POST") {
    writeRefusal(res, 405, "POST only");
    return false;
  }
  if (!tokenMatches(req.header("X-TOLVO-Token"), token)) {
    writeRefusal(res, 401, "unauthorized");
    return false;
  }
  return true;
}

void writeJSON(Reply& res, const base::Json& v) {
  res.setContent(base::dumpJSON(v, -1) + "\n", "application/json; charset=utf-8");
}

void writeJSON(Reply& res, const nlohmann::json& v) {
  res.setContent(base::dumpJSON(v, -1) + "\n", "application/json; charset=utf-8");
}

void writeRefusal(Reply& res, int status, const std::string& message) {
  res.status = status;
  res.setContent(base::utf8Sanitize(message) + "\n", "text/plain; charset=utf-8");
}

void handleQuit(ApiContext& ctx, const Request&, Reply& res) {
  writeJSON(res, nlohmann::json{{"ok", true}});
  if (ctx.quitTask) base::startTask(ctx.quitTask);
}

// The body (allow_metered) changes nothing, so it is not read; the cycle reports on the status line.
void handleUpdate(ApiContext& ctx, const Request&, Reply& res) {
  // The auto-update setting is read before the manual cycle starts, and that value is the one
  // reported.
  const bool autoUpdate = selfupdate::stateAutoUpdate(ctx.app);
  if (ctx.manualUpdate) base::startTask(ctx.manualUpdate);
  writeJSON(res, nlohmann::json{{"ok", true},
                                {"checking", true},
                                {"local_version", base::kVersionCode},
                                {"local_name", base::kVersionName},
                                {"auto_update", autoUpdate},
                                {"metered", false}});
}

std::vector<Route> buildRoutes(ApiContext& ctx) {
  auto bind = [&ctx](void (*fn)(ApiContext&, const Request&, Reply&)) -> Handler {
    // The closure holds ctx by reference, so the ApiContext must outlive every returned Route.
    return [&ctx, fn](const Request& q, Reply& r) { fn(ctx, q, r); };
  };
  // Only the logo is open. /api/state is guarded but takes any method; every other route needs
  // both POST and the token.
  return {
      {"/assets/logo.png", false, false, handleLogo},
      {"/api/state", true, false, bind(handleState)},
      {"/api/add", true, true, bind(handleAdd)},
      {"/api/remove", true, true, bind(handleRemove)},
      {"/api/select", true, true, bind(handleSelect)},
      {"/api/refresh", true, true, bind(handleRefresh)},
      {"/api/update", true, true, bind(handleUpdate)},
      {"/api/quit", true, true, bind(handleQuit)},
      {"/api/connect", true, true, bind(handleConnect)},
      {"/api/games", true, true, bind(handleGames)},
      {"/api/disconnect", true, true, bind(handleDisconnect)},
      {"/api/proxy", true, true, bind(handleProxy)},
      {"/api/options", true, true, bind(handleOptions)},
      {"/api/ping", true, true, bind(handlePing)},
      {"/api/filter", true, true, bind(handleFilter)},
  };
}

}  // namespace tolvo::api
