// What the connection engine waits for and where its probes go, as one value each. The App carries
// the built-in defaults; tests construct scaled timings and loopback targets instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::app {

struct EngineTimings {
  // Probe cores: how long the port may take to open, and the dial and pause of each try.
  int64_t probePortWaitMs = 3000;
  int64_t webProbePortDialMs = 150;
  int64_t webProbePortPauseMs = 40;
  int64_t smokePortDialMs = 100;
  int64_t smokePortPauseMs = 30;
  // Per-request time-outs; the sidecar protocols need a QUIC or WireGuard handshake first.
  int64_t webProbeRequestMs = 2000;
  int64_t webProbeSidecarRequestMs = 6000;
  int64_t smokeRequestMs = 2500;
  int64_t smokeSidecarRequestMs = 7000;

  // Latency measurement.
  int measureWorkers = 8;
  int64_t tcpPingBudgetMs = 1600;
  int64_t tcpPingMinPlainDialMs = 200;  // below this much budget left, the last dial is skipped
  int64_t latFreshMs = 600'000;         // a cache entry counts this long after it was measured

  // How long a started core may take to listen on both proxy ports, and to bring up its interface.
  int64_t proxyConfirmMs = 2000;
  int64_t tunConfirmMs = 8000;

  // The working-key filter: its budget (no step or probe starts past it; its pings start until one
  // tcpPingBudgetMs past it, or past their own start when that is later), and the pause after it has
  // stopped a live tunnel, so the old core's sockets are gone before the probes start.
  int64_t filterBudgetMs = 16'000;
  int64_t filterStopPauseMs = 350;

  // The core's lifecycle. A stopped core gets coreStopLimitMs to exit after SIGTERM, then it is
  // killed and waited for coreKillGraceMs more. After an unasked exit the watcher waits
  // restartFirstDelayMs before the first reconnect, then 2, 4, 8 ... times restartDelayUnitMs up to
  // restartDelayCapMs; after a crash storm it waits tunFallbackDelayMs before reconnecting in proxy
  // mode, or pauses stormPauseMs. Integration tests scale these; the defaults are the client's.
  int64_t coreStopLimitMs = 8000;
  int64_t coreKillGraceMs = 1500;
  int64_t restartFirstDelayMs = 1500;
  int64_t restartDelayUnitMs = 1000;
  int64_t restartDelayCapMs = 30'000;
  int64_t tunFallbackDelayMs = 2000;
  int64_t stormPauseMs = 120'000;

  // The tunnel's health: the face-watch loop's waits, the windows it compares stamps against, the
  // recovery ladder's hold-back and the time-out of each health probe request.
  int64_t faceWatchFirstMs = 12'000;     // before the first round
  int64_t faceWatchIdleMs = 2'000;       // paused, down, settling after a connect, busy elsewhere
  int64_t faceWatchRetryMs = 5'000;      // after a failed probe
  int64_t faceWatchPassMs = 18'000;      // after a passed probe, or while up but not wanted
  int64_t faceWatchRecoverMs = 30'000;   // after a reconnect or a ladder run
  int64_t softStormPauseMs = 120'000;    // the pause after a soft storm
  int64_t reconnectGapMs = 30'000;       // wanted but down: the least time since the last reconnect
  int64_t firstConnectGapMs = 60'000;    // ... or since the connect, when no reconnect was made
  int64_t probeAfterConnectMs = 45'000;  // a fresh tunnel is left alone this long
  int64_t ladderGapMs = 60'000;          // the least time between two ladder runs
  int64_t trafficFreshMs = 120'000;      // grown traffic forgives failed probes this long
  int64_t faceSwitchGapMs = 60'000;      // the least time between two server switches
  int64_t healthProbeMs = 8'000;         // each probe request through the local proxies
  int64_t statsQueryMs = 700;            // each read of the running core's traffic counters
  int64_t crashStormWindowMs = 90'000;   // core exits within this long make a crash storm
  int64_t softStormWindowMs = 300'000;   // recoveries within this long make a soft storm

  // The other background loops of the engine.
  int64_t entitlementEveryMs = 60'000;
  int64_t proxyWatchdogEveryMs = 5'000;
  int64_t underlayEveryMs = 8'000;
  int64_t underlayConfirmMs = 3'000;        // a changed identity is read again after this
  int64_t underlayReconnectGapMs = 45'000;  // the least time between two network-change reconnects
  int64_t underlaySettleMs = 45'000;        // no network-change reconnect this soon after a connect
};

struct ProbeTargets {
  std::string webProbeURL = "https://web.telegram.org/";
  // Tried in order by the smoke test: the web-probe page, then two connectivity checks.
  std::vector<std::string> smokeURLs = {"https://web.telegram.org/", "https://cp.cloudflare.com/generate_204",
                                        "https://www.gstatic.com/generate_204"};
  // The tunnel health check: connectivity checks answering 204, and resolvers reached on port 443.
  std::vector<std::string> healthURLs = {
      "https://cp.cloudflare.com/generate_204", "https://www.gstatic.com/generate_204",
      "https://connectivitycheck.gstatic.com/generate_204", "https://www.google.com/generate_204"};
  std::vector<std::string> healthResolvers = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  // Trust roots for the probe hosts; empty means the system's.
  std::string caFile;
};

}  // namespace tolvo::app
