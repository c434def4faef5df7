#include "engine/health.h"

#include <curl/curl.h>

#include <mutex>

#include "base/build_identity.h"
#include "base/ports.h"
#include "base/saturate.h"
#include "base/status_texts.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/ladder.h"
#include "engine/pool_upkeep.h"
#include "engine/probe.h"
#include "engine/recovery.h"
#include "engine/session_traffic.h"

namespace tolvo::engine {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A TLS handshake with host:443 through the core's SOCKS proxy, nothing sent over it afterwards.
// The certificate is not checked: the answer itself is what counts, and no data follows.
bool handshakeThroughSocks(const std::string& host, int64_t timeoutMs) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  const std::string url =
      "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":443/";
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(base::kSocksPort);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // no variable of the environment may bypass the tunnel
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return rc == CURLE_OK;
}

int64_t trafficSum(app::App& a) {
  const links::Traffic t = querySessionTraffic(a);
  return base::saturatingAdd(t.up, t.down);
}

// Notes sum as the largest seen and answers whether it grew. A new core counts from 0 again: a
// sum below the largest seen is the new core's, and its own growth is measured from there. A
// failed read gives 0 and changes nothing.
bool noteTrafficGrowth(app::App& a, int64_t sum, base::BootTime now) {
  const int64_t last = a.lastTrafficSum.load();
  if (sum <= 0) return false;
  if (sum < last) {
    a.lastTrafficSum = sum;
    return false;
  }
  if (sum == last) return false;
  a.lastTrafficSum = sum;
  a.lastTrafficAt = now;
  return true;
}

// The check texts are this loop's own; whatever they replaced comes back once the tunnel passes.
bool isCheckText(const std::string& s) {
  return s == base::kStatusChecking || s == base::kStatusHeldBack;
}

void showCheck(app::App& a, FaceWatch& w, const char* text) {
  std::lock_guard lock(a.mu);
  if (!isCheckText(a.status)) w.replacedStatus = a.status;
  a.status = text;
}

void restoreAfterCheck(app::App& a, FaceWatch& w) {
  std::lock_guard lock(a.mu);
  if (isCheckText(a.status) && !w.replacedStatus.empty()) a.status = w.replacedStatus;
  w.replacedStatus.clear();
}

// The storm is answered by the pause, and after it everything counts afresh, as after a crash
// storm. Otherwise the runs before the pause, and each check that finds the storm still there,
// would keep it going until they all aged out of the window; and three switches spent on servers
// that were down would keep the ladder off a server that came back, since no probe passes.
int64_t softPause(app::App& a, base::BootTime now) {
  resetRecoverCounters(a);
  a.stormPauseUntil = now + a.timings.softStormPauseMs;
  a.setStatus(base::kStatusSoftPause);
  return a.timings.softStormPauseMs;
}

// Wanted but down: bring it back, unless someone else is at it or it was tried a moment ago.
int64_t bringBack(app::App& a, base::BootTime now) {
  const auto& t = a.timings;
  if (a.recovering.load()) return t.faceWatchIdleMs;
  const base::BootTime lastReconnect = a.lastReconnectAt.load(), connected = a.connectedAtBoot.load();
  if (now - lastReconnect < t.reconnectGapMs) return t.faceWatchIdleMs;
  if (lastReconnect.isNever() && now - connected < t.firstConnectGapMs) return t.faceWatchIdleMs;
  if (noteSoftRecoverStorm(a)) return softPause(a, now);
  a.setStatus(base::kStatusDroppedRecovering);
  a.lastReconnectAt = now;
  // A failure keeps the connect's status; a later round tries again.
  (void)requestConnect(a, {.stick = true});
  return t.faceWatchRecoverMs;
}

void clearLeftoverStatus(app::App& a) {
  std::lock_guard lock(a.mu);
  const std::string& s = a.status;
  if (s == base::kStatusChecking || startsWith(s, base::kStatusUnstable) ||
      startsWith(s, base::kStatusDropped) || startsWith(s, base::kStatusTunnelSilent))
    a.status = base::kStatusDisconnected;
}

}  // namespace

bool probeHTTP204(app::App& a) {
  return probeThroughProxyMs(base::kHttpProxyPort, {.urls = a.probeTargets.healthURLs,
                                                    .userAgent = base::kUserAgent,
                                                    .maxBody = 0,
                                                    .timeoutMs = a.timings.healthProbeMs,
                                                    .caFile = a.probeTargets.caFile}) >= 0;
}

bool probeSocksTCP(app::App& a) {
  for (const auto& resolver : a.probeTargets.healthResolvers)
    if (handshakeThroughSocks(resolver, a.timings.healthProbeMs)) return true;
  return false;
}

bool probeTunnelAlive(app::App& a) {
  return probeHTTP204(a) || probeSocksTCP(a);
}

void noteProxyTraffic(app::App& a) {
  // Only the note of the traffic seen matters here, not whether it grew.
  (void)noteTrafficGrowth(a, trafficSum(a), a.clock->bootNow());
}

bool proxyTrafficRecentlyMoving(app::App& a) {
  const int64_t sum = trafficSum(a);
  const base::BootTime now = a.clock->bootNow();
  if (noteTrafficGrowth(a, sum, now)) return true;
  return now - a.lastTrafficAt.load() < a.timings.trafficFreshMs && sum > 0;
}

bool tunnelLikelyAlive(app::App& a) {
  if (probeTunnelAlive(a)) {
    noteProxyTraffic(a);
    return true;
  }
  return proxyTrafficRecentlyMoving(a);
}

int64_t faceWatchRound(app::App& a, FaceWatch& w) {
  const auto& t = a.timings;
  base::BootTime now = a.clock->bootNow();
  if (now < a.stormPauseUntil.load()) return t.faceWatchIdleMs;
  // A connect action is choosing or starting a link; the tunnel that runs or not is about to change.
  if (a.connectsPending.load() > 0) return t.faceWatchIdleMs;

  const bool wanted = a.wantConnected.load(), up = a.alive.load();
  if (!up) {
    w.fails = 0;
    if (wanted) return bringBack(a, now);
    clearLeftoverStatus(a);
    return t.faceWatchIdleMs;
  }
  if (now - a.connectedAtBoot.load() < t.probeAfterConnectMs) return t.faceWatchIdleMs;
  if (!wanted) {
    w.fails = 0;
    return t.faceWatchPassMs;
  }

  if (tunnelLikelyAlive(a)) {
    w.fails = 0;
    restoreAfterCheck(a, w);
    resetRecoverCounters(a);
    maybeRefreshWorkingPoolTCP(a);
    return t.faceWatchPassMs;
  }
  now = a.clock->bootNow();  // the probes take their time
  if (++w.fails < kFaceFailsBeforeLadder) {
    showCheck(a, w, base::kStatusChecking);
    return t.faceWatchRetryMs;
  }
  if (now - a.lastFaceRecover.load() < t.ladderGapMs) {
    showCheck(a, w, base::kStatusHeldBack);
    return t.faceWatchRetryMs;
  }
  w.fails = 0;
  w.replacedStatus.clear();
  if (noteSoftRecoverStorm(a)) return softPause(a, now);
  a.setStatus(base::kStatusTunnelSilentRecovering);
  markConnectIntent(a, {.stick = true, .forceRestart = true});
  // The ladder sets its own status; the next round looks at the tunnel again.
  (void)recoverAfterFaceFail(a);
  return t.faceWatchRecoverMs;
}

void faceWatchLoop(app::App& a, std::stop_token stop) {
  FaceWatch w;
  int64_t wait = a.timings.faceWatchFirstMs;
  while (a.clock->sleepFor(wait, stop)) wait = faceWatchRound(a, w);
}

}  // namespace tolvo::engine
