/*
 * Starts desktop peers for tests and ends them with their owning object. SessionBus runs a private
 * dbus-daemon in a temporary folder and points this process's DBUS_SESSION_BUS_ADDRESS at it until
 * destroyed, so it must exist before the tray panel or dunst start and before gdbus queries. Each
 * start returns null without a failure when its program is not installed, letting the caller skip,
 * and adds a test failure when the program is present but does not come up. Readiness is judged
 * from the bus: the watcher's property or the notification name.
 */
#include "kit/session_bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/peer_process.h"
#include "kit/wait.h"

namespace tolvo::testkit {

namespace fs = std::filesystem;

std::unique_ptr<SessionBus> SessionBus::start(const std::vector<std::string>& extraEnv) {
  // An empty lookup means the daemon is absent: null with no failure recorded.
  std::string daemon = base::lookPath("/usr/bin/dbus-daemon");
  if (daemon.empty()) return nullptr;
  char tmpl[] = "/tmp/tolvo-bus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "no folder for the bus";
    return nullptr;
  }
  const std::string dir = tmpl, socket = dir + "/bus", address = "unix:path=" + socket;
  auto child =
      base::Child::spawn({.argv = {daemon, "--session", "--nofork", "--nopidfile", "--address=" + address},
                          .extraEnv = extraEnv,
                          .outputPath = dir + "/daemon.log"});
  // Waits until the socket appears or the daemon exits; checking running() again catches a daemon
  // that ended without serving.
  if (!child || !waitFor([&] { return fs::exists(socket) || !child->running(); }) || !child->running()) {
    ADD_FAILURE() << "dbus-daemon did not start";
    fs::remove_all(dir);
    return nullptr;
  }
  std::unique_ptr<SessionBus> bus(new SessionBus(std::move(*child), dir, address));
  // The previous address is kept so the destructor can restore it, or unset the variable when
  // there was none.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus->old_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return bus;
}

SessionBus::~SessionBus() {
  // The daemon is ended before the variable is restored and its folder removed.
  endPeer(child_);
  if (old_)
    setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::optional<std::string> gdbus(const std::vector<std::string>& args) {
  // Tests may put fake programs first on PATH; the bus tool is still the system's.
  std::string tool = base::lookPath("gdbus");
  // Falls back to the system path when the lookup finds nothing.
  std::vector<std::string> argv{tool.empty() ? "/usr/bin/gdbus" : tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // A run that fails, times out after 30 s or exits non-zero gives nullopt.
  auto r = base::runProgram(argv, {.timeoutMs = 30'000});
  if (!r || r->exitCode != 0) return std::nullopt;
  return r->out;
}

std::string registeredTrayItems() {
  // gdbus prints a reply even for an empty item list, so a non-empty string means the watcher
  // answered; any failure gives "".
  return gdbus({"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"})
      .value_or("");
}

std::unique_ptr<TrayPanel> TrayPanel::start(const std::string& configHome) {
  std::string panel = base::lookPath("/usr/bin/xfce4-panel");
  if (panel.empty()) return nullptr;
  const fs::path conf = fs::path(configHome) / "xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(conf);
  // One panel holding only the systray plugin, which provides the StatusNotifierWatcher.
  std::ofstream(conf / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array"><value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty"><property name="plugin-1" type="string" value="systray"/></property>
</channel>
)";
  // XDG_CONFIG_HOME points the panel at the configuration written above.
  auto child = base::Child::spawn({.argv = {panel, "--disable-wm-check"},
                                   .extraEnv = {"XDG_CONFIG_HOME=" + configHome, "NO_AT_BRIDGE=1"},
                                   .outputPath = (fs::path(configHome) / "panel.log").string()});
  if (!child) {
    ADD_FAILURE() << "xfce4-panel did not start";
    return nullptr;
  }
  std::unique_ptr<TrayPanel> p(new TrayPanel(std::move(*child)));
  if (!waitFor([] { return !registeredTrayItems().empty(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "xfce4-panel's watcher did not appear on the bus";
    // Returning here drops p, whose destructor ends the panel.
    return nullptr;
  }
  return p;
}

TrayPanel::~TrayPanel() {
  endPeer(child_);
}

namespace {

bool busNameOwned(const std::string& name) {
  auto out = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  // The reply is searched for "true" as text.
  return out && out->find("true") != std::string::npos;
}

}  // namespace

std::unique_ptr<NotificationDaemon> NotificationDaemon::start(const std::string& workDir) {
  std::string dunst = base::lookPath("/usr/bin/dunst");
  if (dunst.empty()) return nullptr;
  // The built-in settings, with nothing of the host's configuration.
  const std::string conf = workDir + "/dunstrc";
  // Only a two-second timeout is set; everything else keeps dunst's built-in defaults.
  std::ofstream(conf) << "[global]\n    timeout = 2\n";
  auto child = base::Child::spawn({.argv = {dunst, "-config", conf}, .outputPath = workDir + "/dunst.log"});
  if (!child) {
    ADD_FAILURE() << "dunst did not start";
    return nullptr;
  }
  std::unique_ptr<NotificationDaemon> d(new NotificationDaemon(std::move(*child)));
  if (!waitFor([] { return busNameOwned("org.freedesktop.Notifications"); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "dunst did not take org.freedesktop.Notifications";
    // Returning here drops d, whose destructor ends dunst.
    return nullptr;
  }
  return d;
}

NotificationDaemon::~NotificationDaemon() {
  endPeer(child_);
}

}  // namespace tolvo::testkit
