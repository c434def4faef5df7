#include "selfupdate/update_check.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "app/lifecycle.h"
#include "app/sealed_state.h"
#include "base/build_identity.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/connect_pending.h"
#include "host/notify.h"
#include "selfupdate/build_location.h"
#include "selfupdate/install.h"
#include "selfupdate/ota_records.h"
#include "selfupdate/reconcile.h"
#include "selfupdate/verified_download.h"
#include "subscription/url_safety.h"

namespace tolvo::selfupdate {
namespace {

using base::Error;
constexpr const char* kTitle = "TOLVO-VPN";

std::string stripOrigin(std::string_view s) {
  std::string t = base::trim(s);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return base::trim(t);
}

void addOnce(std::vector<std::string>& list, std::string_view origin) {
  std::string o = stripOrigin(origin);
  if (!o.empty() && std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
}

// The status line of a manual cycle; an automatic one leaves it alone.
void manualStatus(Updater& u, bool manual, std::string text) {
  if (manual) u.app.setStatus(std::move(text));
}

std::string upToDateText() {
  return std::string("Уже свежая версия · ") + base::kVersionName + " (" +
         std::to_string(base::kVersionCode) + ")";
}

// Unicode code points of UTF-8 text; a bad byte counts as itself.
std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

// Ends a cycle that holds the update-running flag on every way out but the process's end.
struct RunningClaim {
  ~RunningClaim() { app::updateRunning().store(0); }
};

}  // namespace

std::string RemoteDesktop::displayName() const {
  return DesktopVersionName.empty() ? "v" + std::to_string(DesktopVersion) : DesktopVersionName;
}

std::optional<RemoteDesktop> parseManifest(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  RemoteDesktop m;
  std::optional<int64_t> version, force;
  if (!base::readField(j, "desktopVersion", version) ||
      !base::readField(j, "desktopVersionName", m.DesktopVersionName) ||
      !base::readField(j, "ota_rollout_pct", m.OtaRolloutPct) || !base::readField(j, "ota_force_code", force))
    return std::nullopt;
  m.DesktopVersion = version.value_or(0);
  m.OtaForceCode = force.value_or(0);
  if (j.contains("linux") && !j["linux"].is_null()) {
    const base::Json& l = j["linux"];
    if (!l.is_object()) return std::nullopt;
    LinuxAsset a;
    if (!base::readField(l, "url", a.URL) || !base::readField(l, "sha256", a.SHA256) ||
        !base::readField(l, "format", a.Format))
      return std::nullopt;
    if (l.contains("mirrors") && !l["mirrors"].is_null()) {
      if (!l["mirrors"].is_array()) return std::nullopt;
      for (const auto& mirror : l["mirrors"]) {
        if (!mirror.is_object()) return std::nullopt;
        std::string url;
        if (!base::readField(mirror, "url", url)) return std::nullopt;
        a.Mirrors.push_back(url);
      }
    }
    m.Linux = std::move(a);
  }
  return m;
}

Updater::Updater(app::App& a)
    : app(a),
      builtinOrigins(builtinUpdateOrigins()),
      alert(host::alertNative),
      exitProcess([] { app::exitProcess(0); }),
      executablePath(currentExecutablePath),
      identityPath(identityExecutablePath) {}

std::vector<std::string> builtinUpdateOrigins(const base::ServiceEndpoints& ep) {
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) addOnce(out, "https://" + ep.panels[static_cast<size_t>(i)] + ":8444");
  addOnce(out, "https://" + ep.domain + ":8444");
  return out;
}

std::vector<std::string> updateOriginsSplit(const std::vector<app::Sub>& subs,
                                            const std::vector<std::string>& builtins) {
  std::vector<std::string> out;
  for (const auto& s : subs) {
    auto u = base::parseURL(base::trim(s.URL));
    if (!u || u->scheme.empty() || u->hostname.empty()) continue;
    const std::string& host = u->hostname;
    // The machine itself and its neighbourhood are never asked for a build.
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || subscription::unsafeFetchHost(host))
      continue;
    if (u->scheme != "https" && u->scheme != "http") continue;
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    addOnce(out, "https://" + h + ":8444");
    if (u->scheme == "https" && !u->port.empty() && u->port != "443" && u->port != "8444")
      addOnce(out, "https://" + h + ":" + u->port);
  }
  for (const auto& b : builtins) addOnce(out, b);
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitOTAOrigins(
    const std::vector<std::string>& origins) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& o : origins) {
    std::string t = stripOrigin(o);
    if (t.empty()) continue;
    (base::istartsWith(t, "https://") ? out.first : out.second).push_back(t);
  }
  return out;
}

ProbeResult probeDesktopVersion(const std::vector<std::string>& origins, const Updater& u) {
  return probeDesktopVersionGroup(splitOTAOrigins(origins).first, u);
}

ProbeResult probeDesktopVersionGroup(const std::vector<std::string>& origins, const Updater& u) {
  // Shared with the tasks, which may outlive the race and post into it after it has ended.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ProbeResult> results;
  };
  auto race = std::make_shared<Race>();
  for (const auto& origin : origins) {
    base::startTask([race, origin, pinned = u.pinned, timeout = u.manifestTimeoutMs] {
      ProbeResult r;
      // A client of its own per origin: one client runs its calls one at a time.
      auto client = subscription::pinnedHTTPClient(timeout, pinned);
      base::HttpRequest req;
      req.url = stripOrigin(origin) + "/app/version.json";
      req.refuseHttpsToHttp = true;
      req.maxBody = kManifestMaxBytes;
      // A body that breaks off is a failed read of an answer whose status is known.
      req.keepPartial = true;
      auto resp = client->send(std::move(req));
      if (!resp) {
        r.error = resp.error();
      } else if (resp->cut || resp->head.status >= 300) {
        r.error = Error("ошибка HTTP " + std::to_string(resp->head.status));
      } else if (auto m = resp->truncated ? std::nullopt : parseManifest(resp->body);
                 !m || m->DesktopVersion <= 0) {
        r.error = Error("нет desktopVersion в манифесте");
      } else {
        r.manifest = std::move(m);
        r.origin = origin;
      }
      {
        std::lock_guard lock(race->mu);
        race->results.push_back(std::move(r));
      }
      race->cv.notify_all();
    });
  }
  ProbeResult out;
  const base::Deadline deadline(u.raceTimeoutMs);
  std::unique_lock lock(race->mu);
  for (size_t taken = 0; taken < origins.size();) {
    if (!race->cv.wait_until(lock, deadline.at(), [&] { return !race->results.empty(); })) break;
    ProbeResult r = std::move(race->results.front());
    race->results.pop_front();
    ++taken;
    if (r.manifest) return r;
    out.error = std::move(r.error);
  }
  if (!out.error) out.error = Error("version.json не найден");
  return out;
}

bool desktopInRollout(int64_t pct, int64_t forceCode, const std::string& deviceID) {
  if (forceCode > base::kVersionCode) return true;
  pct = std::clamp<int64_t>(pct, 0, 100);
  if (pct == 100) return true;
  if (pct == 0) return false;
  int64_t h = 0;
  for (uint32_t c : codePoints(deviceID)) h = (h * 31 + c) & 0x7FFFFFFF;
  return h % 100 < pct;
}

bool stateAutoUpdate(app::App& a) {
  std::lock_guard lock(a.mu);
  return a.state.autoUpdate();
}

namespace {

// The published build past the checks, and where this cycle keeps it.
struct Published {
  const RemoteDesktop& m;
  std::string sha;  // the expected digest, lower case
  std::string dir;  // the update folder
  std::string name;
  std::string payload;
};

// The expected digest of a manifest that names a Linux build; nothing (and the reason on a manual
// cycle's status line) otherwise.
std::optional<std::string> expectedDigest(Updater& u, bool manual, const RemoteDesktop& m) {
  if (!m.Linux || (m.Linux->URL.empty() && m.Linux->SHA256.empty())) {
    manualStatus(u, manual, "На сервере нет Linux-сборки");
    return std::nullopt;
  }
  std::string sha = base::toLower(base::trim(m.Linux->SHA256));
  if (sha.empty()) {
    manualStatus(u, manual, "version.json без SHA256 — обновление отклонено");
    return std::nullopt;
  }
  return sha;
}

// True when this build is the published one or newer; the records it leaves behind are cleared.
bool alreadyCurrent(Updater& u, bool manual, const Published& p) {
  if (std::string installed = u.identityPath(); !installed.empty() && fileMatchesSHA(installed, p.sha)) {
    clearOtaPending(p.dir);
    clearOtaBackoff(p.dir);
    cleanupOtaLeftovers(installed, p.dir);
    manualStatus(u, manual, upToDateText());
    return true;
  }
  if (p.m.DesktopVersion <= base::kVersionCode) {
    clearOtaPending(p.dir);
    manualStatus(u, manual, upToDateText());
    return true;
  }
  return false;
}

// An automatic cycle waits for this machine's cohort and for the back-off of a failed digest.
bool automaticHeldBack(Updater& u, const Published& p) {
  app::App& a = u.app;
  if (!desktopInRollout(p.m.OtaRolloutPct.value_or(100), p.m.OtaForceCode, app::ensureDeviceID(a.dir))) {
    a.setStatus("Обновление " + p.m.DesktopVersionName + " пока в канарейке (" +
                std::to_string(std::clamp<int64_t>(p.m.OtaRolloutPct.value_or(100), 0, 100)) +
                "%) — этот ПК вне когорты");
    return true;
  }
  if (otaBackoffActive(p.dir, p.sha, *a.clock)) {
    a.setStatus("Обновление отложено (прошлый сбой) — повтор позже");
    return true;
  }
  return false;
}

// The primary address, then the mirrors and the asset's own address as written.
std::vector<std::string> downloadCandidates(const std::string& primary, const RemoteDesktop& m) {
  std::vector<std::string> candidates{primary};
  auto add = [&](const std::string& raw) {
    std::string url = base::trim(raw);
    // Taken as written, plain http too: the digest from the pinned manifest proves what arrives.
    if (url.empty() || url == primary) return;
    candidates.push_back(url);
  };
  for (const auto& mirror : m.Linux->Mirrors) add(mirror);
  add(m.Linux->URL);
  return candidates;
}

// A payload that matches the digest, kept from before or downloaded now; false when every
// candidate failed.
bool fetchPayload(Updater& u, bool manual, const Published& p, const std::vector<std::string>& candidates) {
  app::App& a = u.app;
  if (fileMatchesSHA(p.payload, p.sha)) {
    a.setStatus("Ставлю кэш обновления " + p.name + "…");
    return true;
  }
  a.setStatus("Скачиваю обновление " + p.name + "…");
  base::Status got = Error("нет адресов загрузки");
  for (const auto& url : candidates) {
    ::unlink(p.payload.c_str());
    got = downloadFileSHA(url, p.payload, p.sha, u.pinned);
    if (got) return true;
  }
  markOtaBackoff(p.dir, p.sha, *a.clock);
  a.setStatus("Обновление: " + app::shortErr(got.error()));
  if (manual) u.alert(kTitle, "Не удалось скачать обновление:\n" + got.error().text());
  return false;
}

// Stops the tunnel for the install; true when it was up, noted so that the next start resumes it.
bool stopTunnelForInstall(Updater& u) {
  app::App& a = u.app;
  const bool wasUp = a.alive.load();
  if (wasUp) {
    std::lock_guard lock(a.mu);
    a.state.ResumeAfterOTA = true;
    (void)a.saveErr();  // a failed save shows on the status line itself
  }
  if (u.tunnel.stop) u.tunnel.stop();
  a.clock->sleepFor(200);
  return wasUp;
}

// Installs the payload over the running program; false (the tunnel restored) when that failed.
bool installPayload(Updater& u, bool manual, const Published& p, bool wasUp) {
  app::App& a = u.app;
  // A failed install leaves the tunnel as it found it, rather than stopped with the proxy off.
  auto restore = [&] {
    if (!wasUp) return;
    {
      std::lock_guard lock(a.mu);
      a.state.ResumeAfterOTA = false;
      (void)a.saveErr();  // a failed save shows on the status line itself
    }
    if (u.tunnel.resume) u.tunnel.resume();
  };
  const std::string exe = u.executablePath();
  if (exe.empty()) {
    a.setStatus("Обновление: " + app::shortErr(Error("не найден путь к программе")));
    restore();
    return false;
  }
  markOtaPending(p.dir, p.sha, p.m.DesktopVersion, *a.clock);
  if (auto st = applyLinuxUpdate(p.payload, exe); !st) {
    markOtaBackoff(p.dir, p.sha, *a.clock);
    a.setStatus("Обновление: " + app::shortErr(st.error()));
    if (manual) u.alert(kTitle, "Не удалось установить обновление:\n" + st.error().text());
    restore();
    return false;
  }
  return true;
}

// Ends this process, for the relaunch script that waits for that end.
void relaunchInstalled(Updater& u, const std::string& name) {
  app::App& a = u.app;
  a.setStatus("Установлено " + name + " — перезапуск…");
  // The alert may wait on a notifier; the relaunch script waits only for this process's end.
  base::startTask([alert = u.alert, name] {
    alert(kTitle, "Обновление " + name + " установлено.\nКлиент перезапустится через пару секунд.");
  });
  app::quitFlag().store(1);
  app::showWindowQueue().post();
  a.clock->sleepFor(250);
  u.exitProcess();
}

}  // namespace

void checkDesktopUpdate(Updater& u, bool manual) {
  app::App& a = u.app;
  std::vector<app::Sub> subs;
  bool autoUpdate;
  {
    std::lock_guard lock(a.mu);
    subs = a.state.Subs;
    autoUpdate = a.state.autoUpdate();
  }
  if (!manual && !autoUpdate) return;

  int32_t idle = 0;
  if (!app::updateRunning().compare_exchange_strong(idle, 1)) {
    manualStatus(u, manual, "Обновление уже загружается…");
    return;
  }
  RunningClaim claim;

  auto origins = updateOriginsSplit(subs, u.builtinOrigins);
  manualStatus(u, manual, "Проверяю обновление…");
  ProbeResult probe = probeDesktopVersion(origins, u);
  if (!probe.manifest) {
    manualStatus(u, manual, app::shortErr(*probe.error));
    return;
  }
  const RemoteDesktop& m = *probe.manifest;
  auto sha = expectedDigest(u, manual, m);
  if (!sha) return;
  const bool elf = base::iequals(base::trim(m.Linux->Format), "elf");
  const std::string downloadPath = elf ? "/app/TOLVO-VPN" : "/app/TOLVO-VPN-x86_64.AppImage";
  const std::string dir = updateDir(a.dir);
  const Published p{m, *sha, dir, m.displayName(), base::joinPath(dir, "payload.bin")};
  // The download into the folder fails with its own error when the folder could not be made.
  (void)base::ensureDir(p.dir, 0700);
  if (alreadyCurrent(u, manual, p)) return;
  if (!manual && automaticHeldBack(u, p)) return;
  if (!fetchPayload(u, manual, p, downloadCandidates(stripOrigin(probe.origin) + downloadPath, m))) return;

  if (!manual && (a.wantConnected.load() || a.alive.load())) {
    a.setStatus("Обновление " + p.name + " скачано — применится после отключения");
    return;
  }
  a.setStatus("Устанавливаю " + p.name + "…");
  // Held until the process ends or the tunnel is back: no loop may start a core meanwhile.
  engine::PendingConnect installing(a);
  const bool wasUp = stopTunnelForInstall(u);
  if (!installPayload(u, manual, p, wasUp)) return;
  relaunchInstalled(u, p.name);
}

void autoUpdateLoop(Updater& u, std::stop_token stop) {
  base::Clock& clock = *u.app.clock;
  if (!clock.sleepFor(kFirstCheckDelayMs, stop)) return;
  checkDesktopUpdate(u, false);
  base::Ticker tick(clock, kCheckIntervalMs);
  while (tick.wait(stop)) checkDesktopUpdate(u, false);
}

void updateAfterDisconnect(Updater& u) {
  if (!stateAutoUpdate(u.app)) return;
  base::startTask([&u] {
    u.app.clock->sleepFor(1500);
    if (!u.app.wantConnected.load()) checkDesktopUpdate(u, false);
  });
}

}  // namespace tolvo::selfupdate
