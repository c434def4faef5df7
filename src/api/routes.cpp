#include "api/routes.h"

#include <openssl/crypto.h>

#include "base/build_identity.h"
#include "base/crypto.h"
#include "base/task.h"
#include "base/text.h"
#include "selfupdate/update_check.h"

namespace tolvo::api {

bool tokenMatches(const std::string& given, const std::string& want) {
  // Digests have one length, so neither the content nor the length shows in the timing.
  const std::string a = base::sha256(given), b = base::sha256(want);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !given.empty();
}

Handler requireAPI(const std::string& token, bool postOnly, Handler h) {
  return [token, postOnly, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (postOnly && req.method != "POST") return writeRefusal(res, 405, "POST only");
    if (!tokenMatches(req.get_header_value("X-TOLVO-Token"), token)) return writeRefusal(res, 401, "unauthorized");
    h(req, res);
  };
}

void writeJSON(httplib::Response& res, const base::Json& v) {
  res.set_content(base::dumpJSON(v, -1) + "\n", "application/json; charset=utf-8");
}

void writeJSON(httplib::Response& res, const nlohmann::json& v) {
  res.set_content(base::dumpJSON(v, -1) + "\n", "application/json; charset=utf-8");
}

void writeRefusal(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(base::utf8Sanitize(message) + "\n", "text/plain; charset=utf-8");
}

void handleQuit(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  writeJSON(res, nlohmann::json{{"ok", true}});
  if (ctx.quitTask) base::startTask(ctx.quitTask);
}

// The body (allow_metered) changes nothing, so it is not read; the cycle reports on the status line.
void handleUpdate(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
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
  auto bind = [&ctx](void (*fn)(ApiContext&, const httplib::Request&, httplib::Response&)) -> Handler {
    return [&ctx, fn](const httplib::Request& q, httplib::Response& r) { fn(ctx, q, r); };
  };
  return {
      {"/assets/logo.png", false, false, handleLogo},
      {"/api/state", true, false, bind(handleState)},
      {"/api/update", true, true, bind(handleUpdate)},
      {"/api/quit", true, true, bind(handleQuit)},
  };
}

}  // namespace tolvo::api
