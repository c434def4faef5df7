// The control API's route table, its one guard and the reply conventions.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "app/app.h"
#include "base/json.h"

namespace tolvo::api {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Route {
  std::string path;
  bool guarded = true;   // asks for the token
  bool postOnly = true;  // any other method is refused with 405
  Handler handler;
};

// What the handlers work on: the one App, the API token, and the process's end.
struct ApiContext {
  app::App& app;
  std::string token;
  // The quit task, started after /api/quit has answered.
  std::function<void()> quitTask;
  // One manual update cycle; runs in a task of its own after /api/update has answered.
  std::function<void()> manualUpdate;
};

// Every route in its order of registration.
std::vector<Route> buildRoutes(ApiContext& ctx);

// Wraps a handler with the method and token checks, in that order.
Handler requireAPI(const std::string& token, bool postOnly, Handler h);

// Equal in constant time, lengths included.
bool tokenMatches(const std::string& given, const std::string& want);

// One line of JSON and a line feed, as "application/json; charset=utf-8".
void writeJSON(httplib::Response& res, const base::Json& v);
void writeJSON(httplib::Response& res, const nlohmann::json& v);
// A plain-text refusal: the message and a line feed.
void writeRefusal(httplib::Response& res, int status, const std::string& message);

// Handlers of this folder.
void handleLogo(const httplib::Request& req, httplib::Response& res);
void handleState(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void handleQuit(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void handleUpdate(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

// The UI state record of /api/state; expects ctx.app.mu held.
base::Json stateViewLocked(app::App& a);

}  // namespace tolvo::api
