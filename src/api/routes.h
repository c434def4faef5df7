// The control API's route table, its one guard and the reply conventions. Handlers see only the
// request and reply types below; the HTTP library stays inside the server.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "subscription/fetch_subscription.h"

namespace tolvo::api {

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name in any letter case; empty when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
  std::string body;
  // Texts that follow `body`, in order, sent as they are without a copy: the parts of a large
  // reply that stay the same from one request to the next.
  std::vector<std::shared_ptr<const std::string>> parts;

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void setContent(std::string content, std::string type) {
    body = std::move(content);
    parts.clear();
    contentType = std::move(type);
  }
};

using Handler = std::function<void(const Request&, Reply&)>;

struct Route {
  std::string path;
  bool guarded = true;   // asks for the token
  bool postOnly = true;  // any other method is refused with 405
  Handler handler;
};

// The /api/state reply with its large parts kept between requests while their input is unchanged:
// `subs` and `nodes` while the list and the active choice stay equal (nodes are parsed once), and
// `latency_ms` while the table does. Kept texts are shared with replies still being sent. Used
// under mu.
class StateViewMemo {
 public:
  // Writes the reply for the state as it is now into res.
  void replyLocked(app::App& a, Reply& res);

 private:
  bool listValid_ = false;
  std::vector<app::Sub> subs_;
  bool subsNil_ = true;
  std::string activeID_;
  std::shared_ptr<const std::string> subsPart_, nodesPart_;
  bool latValid_ = false;
  std::map<std::string, int64_t> lat_;
  std::shared_ptr<const std::string> latPart_;
};

// What the handlers work on: the one App, the API token, and the process's end.
struct ApiContext {
  app::App& app;
  std::string token;
  // The quit task, started after /api/quit has answered.
  std::function<void()> quitTask;
  std::shared_ptr<StateViewMemo> stateMemo = std::make_shared<StateViewMemo>();
  // One manual update cycle; runs in a task of its own after /api/update has answered.
  std::function<void()> manualUpdate;
  // Runs after /api/disconnect has answered (the update cycle that waits for a disconnect).
  std::function<void()> afterDisconnect;
  // How the subscription actions reach the service; their background tasks start through its
  // access.spawn.
  subscription::SubFetchOptions fetch;
};

// Every route in its order of registration.
std::vector<Route> buildRoutes(ApiContext& ctx);

// The method check, then the token check, of a guarded route. It needs only the request's method
// and headers, so the server runs it before any of the body is read. false when it wrote a refusal.
bool requireAPI(const Route& route, const std::string& token, const Request& req, Reply& res);

// Equal in constant time, lengths included.
bool tokenMatches(const std::string& given, const std::string& want);

// One line of JSON and a line feed, as "application/json; charset=utf-8".
void writeJSON(Reply& res, const base::Json& v);
void writeJSON(Reply& res, const nlohmann::json& v);
// A plain-text refusal: the message and a line feed.
void writeRefusal(Reply& res, int status, const std::string& message);

// Handlers of this folder.
void handleLogo(const Request& req, Reply& res);
void handleState(ApiContext& ctx, const Request& req, Reply& res);
void handleAdd(ApiContext& ctx, const Request& req, Reply& res);
void handleRemove(ApiContext& ctx, const Request& req, Reply& res);
void handleSelect(ApiContext& ctx, const Request& req, Reply& res);
void handleRefresh(ApiContext& ctx, const Request& req, Reply& res);
void handleQuit(ApiContext& ctx, const Request& req, Reply& res);
void handleUpdate(ApiContext& ctx, const Request& req, Reply& res);
void handleConnect(ApiContext& ctx, const Request& req, Reply& res);
void handleDisconnect(ApiContext& ctx, const Request& req, Reply& res);
void handleGames(ApiContext& ctx, const Request& req, Reply& res);
void handleProxy(ApiContext& ctx, const Request& req, Reply& res);
void handleOptions(ApiContext& ctx, const Request& req, Reply& res);
void handlePing(ApiContext& ctx, const Request& req, Reply& res);
void handleFilter(ApiContext& ctx, const Request& req, Reply& res);

// The members of a JSON request body that a route reads, taken as the window's requests are
// decoded: a member counts only with the type asked for; null, or a body that is no object or does
// not decode, leaves it absent. Other members are skipped unread.
struct BodyMembers {
  static BodyMembers read(const Request& req, std::initializer_list<std::string_view> texts,
                          std::initializer_list<std::string_view> flags = {});

  bool decoded = false;   // the body is one JSON value
  bool isObject = false;  // and that value is an object
  bool isNull = false;    // or null
  bool mistyped = false;  // a member asked for holds a value of another type (not null)
  bool tooLarge = false;  // a text asked for is longer than the largest subscription
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;

  // The text, empty when absent.
  std::string text(const std::string& key) const;
  std::optional<std::string> optText(const std::string& key) const;
  std::optional<bool> flag(const std::string& key) const;
};

// The UI state record of /api/state; expects ctx.app.mu held.
base::Json stateViewLocked(app::App& a);

}  // namespace tolvo::api
