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

  // The working-key filter: its budget (no step, probe or ping starts past it), and the pause after it has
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
