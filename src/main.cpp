// The entry point: start-up order and the roads that end the process.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/sealed_state.h"
#include "base/files.h"
#include "base/ports.h"
#include "base/status_texts.h"
#include "base/task.h"
#include "base/text.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "engine/active_refresh.h"
#include "engine/connect.h"
#include "engine/connect_request.h"
#include "engine/entitlement.h"
#include "engine/fastest.h"
#include "engine/health.h"
#include "engine/latency.h"
#include "engine/probe.h"
#include "engine/proxy_watchdog.h"
#include "engine/underlay_watch.h"
#include "host/autostart.h"
#include "host/foreign_vpn.h"
#include "host/notify.h"
#include "host/system_proxy.h"
#include "host/tun_caps.h"
#include "links/core_provision.h"
#include "selfupdate/build_location.h"
#include "selfupdate/linuxota/linuxota.h"
#include "selfupdate/reconcile.h"
#include "selfupdate/update_check.h"
#include "selfupdate/verified_download.h"
#include "subscription/account_refresh.h"
#include "subscription/expiry_loop.h"

namespace {

using namespace tolvo;

constexpr const char* kTitle = "TOLVO-VPN";
constexpr const char* kUnreadable = "Не удалось прочитать настройки — файлы не перезаписаны";

void systemProxyOff() {
  host::switchSystemProxyOff();
}

// The background loops; each is asked to stop on the way out (none is joined, as one may be in
// the middle of a request that the process's end cuts anyway).
std::vector<base::Task>& backgroundLoops() {
  static auto& loops = *new std::vector<base::Task>;
  return loops;
}

// What every road out of a running client does before the process ends; run once, whichever road
// comes first, and the others wait for it. A connect in flight gives up before the core is stopped,
// so none can start another one (or switch the proxy on) before the process ends.
void shutdownTunnel(app::App& a) {
  app::shutdownSequence().run([&a] {
    for (auto& loop : backgroundLoops()) loop.requestStop();
    engine::endTunnel(a);
  });
}

// SIGTERM and SIGINT take the window's exit road, so a logout never leaves the desktop
// proxy pointing at a port nobody serves.
sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void startSignalTask(app::App& a) {
  base::startTask([&a, set = exitSignals()] {
    int sig = 0;
    sigwait(&set, &sig);
    shutdownTunnel(a);
    app::exitProcess(0);
  });
}

[[noreturn]] void refuseStart(const std::string& why) {
  host::alertNative(kTitle, "Не удалось запустить TOLVO-VPN: " + why);
  app::exitProcess(1);
}

void sayAlreadyRunning() {
  host::alertNative(kTitle, "TOLVO-VPN уже запущен.\nОткройте окно из трея.");
}

// Blocked here so that every thread inherits the mask and only the signal task receives them.
void blockExitSignals() {
  const sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The App of the loaded state; lives until the process ends and is never destroyed, as threads
// use it to the last moment.
app::App& makeApp(const std::string& dir) {
  auto loaded = app::loadState(dir);
  app::App& a = *new app::App;
  a.dir = dir;
  a.state = std::move(loaded.state);
  a.diskWritable = loaded.writable;
  a.coreProvisioning.download = selfupdate::coreDownload();
  a.coreProvisioning.reapplyTunCaps = [](const std::string& d) { return host::reapplyTunCapsIfNeeded(d); };
  engine::hydrateLatMsFromCache(a);
  // A damaged state stays on the status line (the TUN preparation leaves it there) and is told
  // once as an alert, so the user learns why the client starts empty.
  if (loaded.writable) {
    (void)a.saveErr();  // a failed save shows on the status line itself
  } else {
    a.status = kUnreadable;
    base::startTask([] { host::alertNative(kTitle, kUnreadable); });
  }
  return a;
}

void tellForeignVPN(app::App& a) {
  if (std::string holder = host::foreignVPNProcess(); !holder.empty())
    a.status = holder + " держит сеть — «Вкл» перехватит (нужен пароль root)";
}

selfupdate::Updater& makeUpdater(app::App& a) {
  auto& updater = *new selfupdate::Updater(a);
  updater.tunnel.stop = [&a] {
    (void)engine::stopLockedSafe(a);  // stopping cannot fail
    systemProxyOff();
  };
  updater.exitProcess = [&a] {
    shutdownTunnel(a);
    app::exitProcess(0);
  };
  // A failed resume shows its status; the health loop tries again.
  updater.tunnel.resume = [&a] { (void)engine::requestConnect(a, {.want = true}); };
  return updater;
}

api::ApiContext& makeApiContext(app::App& a, const std::string& token, selfupdate::Updater& updater) {
  auto& ctx = *new api::ApiContext{a, token, [&a] {
                                     // The reply has 200 ms to reach the window before the process ends.
                                     a.clock->sleepFor(200);
                                     shutdownTunnel(a);
                                     app::quitFlag() = 1;
                                     app::showWindowQueue().post();
                                     app::exitProcess(0);
                                   }};
  ctx.manualUpdate = [&updater] { selfupdate::checkDesktopUpdate(updater, true); };
  ctx.afterDisconnect = [&updater] { selfupdate::updateAfterDisconnect(updater); };
  return ctx;
}

// A client killed outright leaves its cores running (the tunnel core on the proxy ports, maybe
// with tolvo0 and its routes) and its probe files; only the instance holding the port may end them.
void endLeftoverCores(const std::string& dir) {
  if (host::stopLeftoverCores(links::xrayPath(dir)) > 0) host::cleanupLinuxTunIface();
  // A file that stays is removed at the next start.
  (void)engine::removeLeftoverProbeConfigs(dir);
}

// In their order; they live until the exit road stops them. They start before the signal task,
// the other reader of their list.
void startBackgroundLoops(app::App& a, selfupdate::Updater& updater) {
  auto& loops = backgroundLoops();
  loops.emplace_back([&a](std::stop_token stop) { engine::autoRefreshLoop(a, stop); });
  loops.emplace_back([&updater](std::stop_token stop) { selfupdate::autoUpdateLoop(updater, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::proxyWatchdogLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::faceWatchLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::underlayWatchLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { engine::entitlementWatchLoop(a, stop); });
  loops.emplace_back([&a](std::stop_token stop) { subscription::expiryNotifyLoop(a, stop); });
}

// Whatever the mode: the core and its capabilities are ready before the user first asks for TUN.
void startTunPreparation(app::App& a) {
  base::startTask([&a] {
    auto prepared = host::prepareTunAtStartup(
        a.dir, [&a](const std::string& d) { return links::ensureXray(d, a.coreProvisioning); });
    // While saving is blocked the status keeps telling so; the outcome then goes to an alert alone.
    bool shown = false;
    {
      std::lock_guard lock(a.mu);
      if (a.diskWritable.load()) {
        if (!prepared)
          a.status = "Нужен пароль для «весь трафик»: " + app::shortErr(prepared.error());
        else if (!prepared->empty())
          a.status = *prepared;
        shown = true;
      }
    }
    if (!prepared)
      host::alertNative(kTitle, prepared.error().text());
    else if (!shown && !prepared->empty())
      host::alertNative(kTitle, *prepared);
  });
}

struct StartWish {
  bool afterUpdate = false, autoConnect = false, hadSub = false;
};

// Whether this start follows an update (the mark is cleared) and what the state asks of it.
StartWish takeStartWish(app::App& a) {
  StartWish w;
  std::lock_guard lock(a.mu);
  if (a.state.ResumeAfterOTA) {
    a.state.ResumeAfterOTA = false;
    (void)a.saveErr();  // a failed save shows on the status line itself
    w.afterUpdate = true;
  }
  w.autoConnect = a.state.AutoConnect;
  w.hadSub = !a.state.Subs.empty();
  return w;
}

void startStartupRefresh(app::App& a) {
  base::startTask([&a] {
    a.clock->sleepFor(900);
    bool anySub;
    {
      std::lock_guard lock(a.mu);
      anySub = !a.state.Subs.empty();
    }
    if (!anySub) return;
    // The start-up refresh shows its failure on the status line.
    (void)engine::refreshActiveOpts(a, true, false);
    subscription::refreshAccountQuiet(a);
  });
}

void startAutoConnect(app::App& a, bool afterUpdate) {
  base::startTask([&a, afterUpdate] {
    a.clock->sleepFor(1200);
    // Without a confirmed link the connect still tries the best guess it stored.
    auto connected = engine::requestConnect(a, {.want = true, .stick = true, .prepare = [&a] {
                                                  (void)engine::ensureFastestWorking(a);
                                                  return true;
                                                }});
    std::lock_guard lock(a.mu);
    if (!connected)
      a.status = base::kStatusAutoConnectFailed + app::shortErr(connected.error());
    else if (afterUpdate)
      a.status = base::kStatusConnectedAfterUpdate;
  });
}

void renewAutostart(app::App& a) {
  bool autoStart;
  {
    std::lock_guard lock(a.mu);
    autoStart = a.state.autoStart();
  }
  // The option stays on; the next start writes the entry again.
  if (autoStart) (void)host::setAutostart(true, a.dir);
}

void recordAppImagePath(const std::string& dir) {
  if (const char* img = std::getenv("APPIMAGE"))
    if (std::string path = linuxota::TrustedAppImage(selfupdate::currentExecutablePath(), img); !path.empty())
      // The hint only helps the update find the image; this run does not need it.
      (void)base::writeFileAtomic(base::joinPath(dir, "appimage_path"), path + "\n", 0600);
}

// The window runs on this thread until the quit flag ends it. Without a display the client keeps
// serving its control API and waits for the flag in the window's place.
void runWindow(app::App& a, const std::string& token) {
  desktop::DesktopOptions window;
  window.appDir = a.dir;
  window.ensureCore = [prov = a.coreProvisioning](const std::string& d) {
    return links::ensureXray(d, prov);
  };
  auto ui = desktop::runDesktopUI("http://127.0.0.1:" + std::to_string(base::kApiPort), token, window);
  if (!ui) {
    std::fprintf(stderr, "окно не открыто: %s\n", ui.error().text().c_str());
    while (app::quitFlag().load() == 0) app::showWindowQueue().receive(200);
  }
}

}  // namespace

int main() {
  // A fixed threshold: buffers of a megabyte and more (request bodies, downloads) go back to the
  // system when freed, where glibc's moving one would keep hundreds of megabytes resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  blockExitSignals();

  const std::string dir = app::appDir();
  // Its token, key and core would be trusted: a folder someone else could have planted is refused.
  if (auto st = app::ensureAppDir(dir); !st) refuseStart(st.error().text());

  // A second start must change nothing, so it finds the running instance before touching files.
  auto instance = app::InstanceLock::acquire(dir, 40, 150, base::systemClock());
  if (!instance) {
    if (!instance.error().is(base::ErrorKind::Busy)) refuseStart(instance.error().text());
    sayAlreadyRunning();
    return 0;
  }

  // Under the instance lock, so that a second start leaves the update records alone.
  selfupdate::reconcileOtaOnStartup();

  const std::string token = app::ensureAPISecret(dir);
  // Made now so that the first request has it; it never fails.
  (void)app::ensureDeviceID(dir);
  app::App& a = makeApp(dir);

  systemProxyOff();
  tellForeignVPN(a);

  auto& updater = makeUpdater(a);
  auto& ctx = makeApiContext(a, token, updater);
  auto& server = *new api::ControlServer(api::buildRoutes(ctx), token);
  if (auto bound = server.bind(base::kApiPort, 40, 150, base::systemClock()); !bound) {
    if (!bound.error().is(base::ErrorKind::Busy)) refuseStart(bound.error().text());
    sayAlreadyRunning();
    return 0;
  }
  endLeftoverCores(dir);

  startBackgroundLoops(a, updater);
  startSignalTask(a);
  base::startTask([&server] { server.serve(); });
  // The window takes the signal from the same queue as the quit task's.
  desktop::startSystemTray("http://127.0.0.1:" + std::to_string(base::kApiPort) + "/",
                           [] { app::showWindowQueue().post(); });
  startTunPreparation(a);

  const StartWish wish = takeStartWish(a);
  startStartupRefresh(a);
  if (wish.hadSub && (wish.afterUpdate || wish.autoConnect)) startAutoConnect(a, wish.afterUpdate);
  renewAutostart(a);
  recordAppImagePath(dir);

  runWindow(a, token);

  for (int i = 0; i < 100 && app::updateRunning().load() != 0; ++i) a.clock->sleepFor(50);
  shutdownTunnel(a);
  app::exitProcess(0);
}
