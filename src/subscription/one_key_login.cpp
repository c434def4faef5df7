/*
 * Logs in with a pasted one-key code. fetchViaTolvoOneKey parses the code, collects https control
 * origins and tries each through activateOneKeyAt until one succeeds, feeding every outcome to the
 * origin-preference memory. At one origin, the code is posted to the activate endpoint for an
 * access token, and that token fetches the configuration. saveOneKeySession then puts the session
 * into app.state and the state file, and configJSONToBundle turns the configuration into a
 * SubBundle. The small JSON helpers yield null, false or empty text for missing or mistyped
 * members, so an odd reply shape becomes an error message rather than an exception.
 */
#include "subscription/one_key_login.h"

#include "app/sealed_state.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "subscription/input_kind.h"
#include "subscription/one_key_origins.h"
#include "subscription/pinned_client.h"

namespace tolvo::subscription {
namespace {

using base::Error;
using base::Json;

// Null when j is not an object or has no such key, so callers can probe any JSON value without
// checking its type first.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Only a JSON boolean true counts; the string "true" or the number 1 give false.
bool isTrue(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A missing or non-string member gives empty text, which callers treat the same as an empty string
// sent by the server.
std::string text(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string withoutTrailingSlash(std::string s) {
  s = base::trim(s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The top-level mirrors, trimmed, without trailing "/", blank ones dropped.
std::vector<std::string> answerMirrors(const Json& answer) {
  // Non-string and blank entries are skipped; order and repeats are kept as sent.
  std::vector<std::string> out;
  const Json* m = member(answer, "mirrors");
  if (!m || !m->is_array()) return out;
  for (const Json& v : *m)
    if (v.is_string())
      if (std::string o = withoutTrailingSlash(v.get<std::string>()); !o.empty()) out.push_back(std::move(o));
  return out;
}

// The body as a JSON object; a decoding error keeps the parser's own words.
base::Result<Json> decodeObject(const std::string& body) {
  // A parse failure is passed on unchanged; valid JSON that is an array or a scalar becomes an
  // error of its own.
  auto j = base::parseJSON(body);
  if (j && !j->is_object()) return Error("ожидался объект JSON");
  return j;
}

// An empty access.dir means the usual application folder, the same rule ServiceAccess::deviceID
// applies, so the state and the device id come from one folder.
std::string stateDir(const ServiceAccess& access) {
  return access.dir.empty() ? app::appDir() : access.dir;
}

}  // namespace

std::string desktopDeviceID(const ServiceAccess& access) {
  return access.deviceID();
}

base::Result<SubBundle> fetchViaTolvoOneKey(app::App& app, std::string_view text,
                                            const SubFetchOptions& opts) {
  // Text that does not parse as a code stops here with the parser's error, before any state is
  // read or any request is sent.
  auto code = parseTolvoOneKey(text);
  if (!code) return code.error();
  // A missing or unreadable state file gives an empty State, so the origins then come only from
  // the process memory and the endpoints.
  auto stored = app::peekState(stateDir(opts.access));
  const app::State st = stored ? std::move(stored.value()) : app::State{};
  // The code and the token are credentials: never sent in the clear.
  std::vector<std::string> origins;
  // oneKeyOrigins yields origins in preference order; dropping the http ones keeps that order.
  for (std::string& o : oneKeyOrigins(st, opts.access.pinned.endpoints))
    if (o.starts_with("https://")) origins.push_back(std::move(o));
  if (origins.empty()) return Error("нет control-plane origins для One-Key");
  // Only the error of the last origin tried is reported when every origin fails.
  std::optional<Error> last;
  for (const std::string& origin : origins) {
    auto b = activateOneKeyAt(app, origin, *code, opts);
    if (b) {
      // Success and failure both update the memory that decides which origin the next login tries
      // first.
      noteOneKeyOK(origin);
      return b;
    }
    noteOneKeyFail(origin);
    last = b.error();
  }
  return last ? *last : Error("One-Key activate failed");
}

base::Result<SubBundle> activateOneKeyAt(app::App& app, const std::string& origin, const OneKeyCode& code,
                                         const SubFetchOptions& opts) {
  // Checked again because this function is public and may be handed any origin.
  if (!origin.starts_with("https://")) return Error("One-Key: только https origin");
  // One client serves both requests, with the pins and dial settings of opts.access.
  auto client = pinnedHTTPClient(kOneKeyTimeoutMs, opts.access.pinned);

  base::HttpRequest act;
  act.method = "POST";
  act.url = origin + "/v1/auth/activate";
  act.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", kClientUserAgent}};
  // The body carries the device id, the fixed label "Desktop" and the code as "keyID:secret".
  act.body = base::dumpJSON(
      nlohmann::json{
          {"device_id", desktopDeviceID(opts.access)}, {"device_label", "Desktop"}, {"one_key", code.wire()}},
      -1);
  // The activation reply is capped at 1,048,576 bytes (1 MiB).
  act.maxBody = 1'048'576;
  // Stops a redirect from moving the request that carries the code off https.
  act.refuseHttpsToHttp = true;
  auto resp = client->send(std::move(act));
  if (!resp) return resp.error();
  // The body is decoded before the status is looked at, so that the server's own error text can be
  // shown.
  auto decoded = decodeObject(resp->body);
  if (!decoded) return Error::wrap("activate json", decoded.error());
  const Json& a = *decoded;
  // Either flag set to true is enough, but a status of 300 or above still fails. For example, 200
  // with {"error":"expired"} returns "expired", and 500 with no error text returns "HTTP 500".
  const bool accepted = isTrue(a, "ok") || isTrue(a, "success");
  if (!accepted || resp->head.status >= 300) {
    std::string msg = text(a, "error");
    return Error(msg.empty() ? "HTTP " + std::to_string(resp->head.status) : msg);
  }
  // The access token is required; the refresh token may be empty and is stored as it is.
  const std::string accessToken = text(a, "access_token");
  if (accessToken.empty()) return Error("нет access_token");
  const std::string refreshToken = text(a, "refresh_token");

  base::HttpRequest cfg;
  cfg.url = origin + "/v1/config";
  // This request is authorised by the token alone; the one-key code is not sent again.
  cfg.headers = {{"Authorization", "Bearer " + accessToken},
                 {"Accept", "application/json"},
                 {"User-Agent", kClientUserAgent}};
  // The configuration may be larger than the activation reply: up to 4 MiB.
  cfg.maxBody = 4'194'304;
  cfg.refuseHttpsToHttp = true;
  auto cresp = client->send(std::move(cfg));
  if (!cresp) return cresp.error();
  // Unlike activation, the status is checked before decoding, so an error body here is never read.
  if (cresp->head.status >= 300) return Error("config HTTP " + std::to_string(cresp->head.status));
  auto answer = decodeObject(cresp->body);
  if (!answer) return Error::wrap("config json", answer.error());

  // The session is saved before the bundle is built, so a configuration that yields no links still
  // leaves the tokens stored.
  saveOneKeySession(app, code.keyID, accessToken, refreshToken, origin, *answer, stateDir(opts.access));
  return configJSONToBundle(app, *answer, origin, opts);
}

base::Result<SubBundle> configJSONToBundle(app::App& app, const Json& answer, const std::string& origin,
                                           const SubFetchOptions& opts) {
  std::vector<std::string> lines;
  std::string subURL;
  // Reads trimmed, non-blank string entries of configuration.lines and the
  // configuration.subscription_url, ignoring other types.
  if (const Json* c = member(answer, "configuration"); c && c->is_object()) {
    if (const Json* l = member(*c, "lines"); l && l->is_array())
      for (const Json& v : *l)
        if (v.is_string())
          if (std::string line = base::trim(v.get<std::string>()); !line.empty())
            lines.push_back(std::move(line));
    subURL = base::trim(text(*c, "subscription_url"));
  }
  if (subURL.starts_with("http") &&
      (subURL.find("/sub/") != std::string::npos || subURL.find("/user/") != std::string::npos)) {
    auto b = fetchSubscription(app, subURL, opts);
    if (b) b->FetchedURL = subURL;
    return b;
  }
  // Without such a URL, the lines themselves make up the bundle.
  if (lines.empty()) return Error("пустой /v1/config");
  SubBundle b;
  b.URIs = std::move(lines);
  std::string name;
  if (const Json* acc = member(answer, "account"); acc && acc->is_object()) name = text(*acc, "name");
  b.Title = name.empty() ? kSingleLinkTitle : name;
  // A subscription URL of another shape is kept only as FetchedURL.
  if (subURL.starts_with("http://") || subURL.starts_with("https://")) b.FetchedURL = subURL;
  b.Mirrors = answerMirrors(answer);
  // With no mirrors listed, the origin that answered becomes the only mirror.
  if (b.Mirrors.empty()) b.Mirrors = {origin};
  return b;
}

void saveOneKeySession(app::App& app, const std::string& keyID, const std::string& accessToken,
                       const std::string& refreshToken, const std::string& origin, const Json& answer,
                       const std::string& dir) {
  // Mirrors are read from the JSON before the lock is taken, which keeps that work outside it.
  const std::vector<std::string> mirrors = answerMirrors(answer);
  // Held across the disk read, the state changes and the save, so another writer cannot interleave
  // with them.
  std::lock_guard lock(app.mu);
  // A stored state that cannot be read is kept as it is; saveErr's own guard keeps files that
  // were damaged at start-up until a subscription needs saving.
  auto disk = app::peekState(dir);
  // The file counts as readable when it was read or does not exist yet; any other read error marks
  // it as one not to overwrite.
  const bool readable = disk || disk.error().kind() == base::ErrorKind::NotFound;
  app.state.TolvoPublicID = keyID;
  app.state.TolvoAccess = accessToken;
  app.state.TolvoRefresh = refreshToken;
  app.state.LastGoodControlOrigin = withoutTrailingSlash(origin);
  // The learned origins change only where the file's change would have, so the two stay one.
  if (readable && !mirrors.empty()) app.state.ControlOrigins = mirrors;
  // With an unreadable file, the new session is kept in memory only.
  if (!readable) return;
  (void)app.saveErr();  // a failed save shows on the status line itself
}

}  // namespace tolvo::subscription
