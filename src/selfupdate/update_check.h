// The update cycle: the update origins, the manifest race, the rollout cohort and back-off, the
// verified download, and the install that ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "subscription/pinned_client.h"

namespace tolvo::selfupdate {

inline constexpr int64_t kManifestMaxBytes = 1'048'576;
inline constexpr int64_t kFirstCheckDelayMs = 8'000;
inline constexpr int64_t kCheckIntervalMs = 15 * 60 * 1000;

struct LinuxAsset {
  std::string URL;
  std::string SHA256;
  std::string Format;
  std::vector<std::string> Mirrors;  // each mirror's url, in list order
};

// The manifest at /app/version.json (record remoteDesktop).
struct RemoteDesktop {
  int64_t DesktopVersion = 0;
  std::string DesktopVersionName;
  std::optional<int64_t> OtaRolloutPct;
  int64_t OtaForceCode = 0;
  std::optional<LinuxAsset> Linux;

  // desktopVersionName, else "v" and the code.
  std::string displayName() const;
};

// Nothing when the text is no manifest object or a key read here has the wrong type.
std::optional<RemoteDesktop> parseManifest(std::string_view text);

// How an install stops the tunnel and, when it fails, brings it back. Set by the entry point.
struct TunnelControl {
  std::function<void()> stop;    // core stopped, system proxy off
  std::function<void()> resume;  // the tunnel up again as it was before stop
};

// What a cycle works with beside the App; the entry point fills it once, tests replace the world.
struct Updater {
  app::App& app;
  subscription::PinnedClientSettings pinned = subscription::defaultPinnedSettings();
  // Asked after the subscriptions' origins, in this order.
  std::vector<std::string> builtinOrigins;
  TunnelControl tunnel;
  std::function<void(const std::string& title, const std::string& text)> alert;
  std::function<void()> exitProcess;  // ends the process after an install
  std::function<std::string()> executablePath;
  std::function<std::string()> identityPath;
  int64_t raceTimeoutMs = 10'000;
  int64_t manifestTimeoutMs = 8'000;

  explicit Updater(app::App& a);
};

// Three panel addresses and the service domain, each on port 8444.
std::vector<std::string> builtinUpdateOrigins(const base::ServiceEndpoints& ep = base::builtinEndpoints());

std::vector<std::string> updateOriginsSplit(const std::vector<app::Sub>& subs,
                                            const std::vector<std::string>& builtins);
std::pair<std::vector<std::string>, std::vector<std::string>> splitOTAOrigins(
    const std::vector<std::string>& origins);

struct ProbeResult {
  std::optional<RemoteDesktop> manifest;
  std::string origin;
  std::optional<base::Error> error;
};
ProbeResult probeDesktopVersion(const std::vector<std::string>& origins, const Updater& u);
ProbeResult probeDesktopVersionGroup(const std::vector<std::string>& origins, const Updater& u);

// The same machine keeps its bucket (0..99) for every release.
bool desktopInRollout(int64_t pct, int64_t forceCode, const std::string& deviceID);

bool stateAutoUpdate(app::App& a);
void checkDesktopUpdate(Updater& u, bool manual);
// 8 s after start, then every 15 minutes, until stop.
void autoUpdateLoop(Updater& u, std::stop_token stop);
// The cycle after a disconnect: 1.5 s later, when the tunnel is still not wanted.
void updateAfterDisconnect(Updater& u);

}  // namespace tolvo::selfupdate
