/*
 * Registers this device with the service after a subscription fetch and turns the answer into the
 * device note. registerDeviceFromSubURL takes the origin and the segment after "user" from the
 * subscription URL, and the first VLESS user id from the body. It posts them with the device id, a
 * host label and a SHA-256 proof over the three, then hands the status and body to
 * deviceNoteForAnswer, whose text goes to setDeviceNote. A missing part or a failed request
 * returns with no note set.
 */
#include "subscription/device_registration.h"

#include <unistd.h>

#include <cstdio>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "links/share_link.h"
#include "subscription/device_note.h"

namespace tolvo::subscription {
namespace {

std::string hostLabel() {
  char name[256] = {};
  // gethostname gets one byte less than the zero-filled buffer, so a cut name stays terminated; a
  // failure or an empty name gives the fixed label.
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "linux/amd64";
  return name;
}

std::string uuidFromBody(const std::string& body) {
  for (const std::string& raw : base::split(body, '\n')) {
    std::string line = base::trim(raw);
    if (!line.starts_with("vless://")) continue;
    if (auto n = links::parseVless(line); n && !n->UUID.empty()) return n->UUID;
  }
  return {};
}

// The segment after the first "user" segment that is followed by a non-empty one.
std::string subIDFromPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Slashes at both ends are stripped first, so "/user/abc/" splits into "user" and "abc".
  auto segs = base::split(path, '/');
  for (size_t i = 0; i + 1 < segs.size(); ++i)
    if (segs[i] == "user" && !segs[i + 1].empty()) return segs[i + 1];
  return {};
}

}  // namespace

std::string normalizeDeviceID(std::string_view id) {
  std::string out;
  for (char c : base::trim(id)) {
    // Other characters are dropped, not replaced, before the cut to 128: " ab cd!" becomes "abcd".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == ':' || c == '-';
    if (keep) out += c;
  }
  return out.substr(0, 128);
}

std::string deviceBindProof(std::string_view subID, std::string_view uuid, std::string_view deviceID) {
  // subID and uuid are trimmed and lowercased, so case and surrounding spaces in them do not
  // change the digest.
  return base::sha256Hex(base::toLower(base::trim(subID)) + "|" + base::toLower(base::trim(uuid)) + "|" +
                         normalizeDeviceID(deviceID));
}

std::optional<std::string> deviceNoteForAnswer(long status, std::string_view body) {
  bool ok = false;
  std::string error;
  int64_t ipLimit = 0;
  size_t devices = 0;
  if (auto j = base::parseJSON(body); j && j->is_object()) {
    // Each member counts only when it has the expected type; otherwise its default stays.
    if (auto it = j->find("ok"); it != j->end() && it->is_boolean()) ok = it->get<bool>();
    if (auto it = j->find("error"); it != j->end() && it->is_string()) error = it->get<std::string>();
    if (auto it = j->find("ip_limit"); it != j->end() && it->is_number_integer())
      ipLimit = it->get<int64_t>();
    if (auto it = j->find("devices"); it != j->end() && it->is_array()) devices = it->size();
  }
  // A refusal is told by the error as sent; a blank one still refuses, and the note then names
  // the status.
  if (status >= 400 || (!body.empty() && !ok && !error.empty())) {
    const std::string why = base::trim(error);
    return "Лимит устройств: " + (why.empty() ? "привязка устройства: HTTP " + std::to_string(status) : why);
  }
  // A success with a positive limit gives a count note: two devices with ip_limit 3 give
  // "Устройства: 2/3". Otherwise nullopt leaves the earlier note in place.
  if (ok && ipLimit > 0) return "Устройства: " + std::to_string(devices) + "/" + std::to_string(ipLimit);
  return std::nullopt;
}

void registerDeviceFromSubURL(const std::string& url, const std::string& body, const ServiceAccess& access) {
  auto u = base::parseURL(base::trim(url));
  if (!u || u->scheme.empty() || u->hostname.empty()) return;
  const std::string origin = u->scheme + "://" + u->hostPort(/*keepCase=*/true);
  const std::string uuid = uuidFromBody(body);
  const std::string subID = subIDFromPath(u->path);
  // Nothing is sent unless both the user id and the subscription segment were found.
  if (uuid.empty() || subID.empty()) return;

  const std::string deviceID = access.deviceID();
  nlohmann::json payload = {
      {"app_version", kClientVersion},
      {"device_id", deviceID},
      {"label", hostLabel()},
      {"platform", "linux"},
      {"proof", deviceBindProof(subID, uuid, deviceID)},
      {"sub_id", subID},
      {"uuid", uuid},
  };
  base::HttpRequest req;
  req.method = "POST";
  req.url = origin + "/pay/device/register";
  req.headers = {
      {"Content-Type", "application/json"}, {"User-Agent", kClientUserAgent}, {"X-Device-Id", deviceID}};
  req.body = base::dumpJSON(payload, -1);
  // The answer is cut at 4096 bytes.
  req.maxBody = 4096;
  auto resp = pinnedHTTPClient(kDeviceRegisterTimeoutMs, access.pinned)->send(std::move(req));
  // A failed request leaves the note as it was.
  if (!resp) return;

  if (auto note = deviceNoteForAnswer(resp->head.status, resp->body)) setDeviceNote(*note);
}

}  // namespace tolvo::subscription
