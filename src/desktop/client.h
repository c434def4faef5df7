// The window's only road to the rest of the client: requests to the loopback control API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "desktop/deskopt/deskopt.h"

namespace tolvo::desktop {

struct UiNode {
  std::string name;
  std::string host;
  std::string raw;
  std::map<std::string, std::string> q;  // the link's query parameters
};

// The window's copy of the /api/state record; members the reply lacks stay empty.
struct UiState {
  std::vector<app::Sub> subs;
  std::string active_id;
  bool sysproxy = false, bypass_ru = false, auto_refresh = false, prefer_fastest = false;
  bool auto_update = false, auto_start = false, auto_connect = false;
  std::string mode, routing_profile;
  bool tun_supported = false, tun_caps = false;
  std::string status;
  bool running = false;
  std::vector<UiNode> nodes;
  std::string selected, connected, platform;
  deskopt::LatencyTable latency_ms;
  bool has_latency = false;
  int64_t app_version = 0;
  std::string app_version_name;
  int64_t expire_at = 0, days_left = 0;
  double used_gb = 0, traffic_gb = 0;
  bool account_enabled = false;
  std::string block_reason;
  int64_t devices_used = 0, ip_limit = 0;
  std::string cabinet_url, account_name, account_chip;
  std::string account_plan, account_expiry, account_devices, account_traffic;
  int64_t quota_pct = 0;
  bool account_admin = false, auto_failover = false, tls_fragment = false;
  bool allow_udp = false, allow_tcp = false, confirm_disconnect = false;
  int64_t connected_at_ms = 0, session_up = 0, session_down = 0;
  std::string underlay;
  bool metered = false;

  size_t subCount() const { return subs.size(); }
};

// A member of the wrong kind fails the whole record, so the window keeps its last good copy.
base::Result<UiState> decodeUiState(std::string_view body);

// What an action request gives: the reply's members (or none) and an error (or none). A device
// refusal gives both.
struct ApiReply {
  std::optional<base::Json> members;
  std::optional<base::Error> error;
};

struct ApiClientOptions {
  // The whole request: connect, send and the reply together.
  int64_t timeoutMs = 45'000;
};

class ApiClient {
 public:
  // base without its trailing slashes; onState gets every freshly decoded record.
  ApiClient(std::string base, std::string token, ApiClientOptions opts,
            std::function<void(const UiState&)> onState);

  // POST with the members as a JSON body, or GET without a body. Blocking: worker tasks only.
  ApiReply apiCall(const std::string& path, const std::optional<base::Json>& body);
  // GET /api/state; a decoded record also goes to onState. Blocking: worker tasks only.
  base::Result<UiState> fetchState();

  const std::string& base() const { return base_; }

 private:
  std::string base_, token_;
  ApiClientOptions opts_;
  std::function<void(const UiState&)> onState_;
  // The state poll keeps its connection between polls; a fetch that finds it busy takes a
  // connection of its own rather than wait.
  std::mutex keptMu_;
  std::unique_ptr<base::HttpClient> kept_;
};

std::string trimTrailingSlashes(std::string s);
// "404 Not Found": the code, a blank and the reason phrase that the reply itself gave.
std::string statusLine(const base::HttpHead& head);

}  // namespace tolvo::desktop
