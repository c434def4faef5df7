// Real desktop peers on a private session bus: the bus daemon itself, xfce4-panel's status tray
// as a StatusNotifierWatcher, and dunst answering desktop notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace tolvo::testkit {

// A dbus-daemon of the test's own; DBUS_SESSION_BUS_ADDRESS points at it for the object's life.
class SessionBus {
 public:
  // Services the bus starts on demand (xfconfd) get extraEnv. Nothing when no daemon is installed.
  static std::unique_ptr<SessionBus> start(const std::vector<std::string>& extraEnv = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  SessionBus(base::Child child, std::string dir, std::string address)
      : child_(std::move(child)), dir_(std::move(dir)), address_(std::move(address)) {}
  base::Child child_;
  std::string dir_;
  std::string address_;
  std::optional<std::string> old_;
};

// xfce4-panel holding only its status tray, on the current DISPLAY and session bus, configured
// under configHome (which must be the bus's XDG_CONFIG_HOME, since xfconfd reads it there).
class TrayPanel {
 public:
  // Nothing when xfce4-panel is not installed; a test failure when its watcher does not appear.
  static std::unique_ptr<TrayPanel> start(const std::string& configHome);
  ~TrayPanel();
  TrayPanel(const TrayPanel&) = delete;
  TrayPanel& operator=(const TrayPanel&) = delete;

 private:
  explicit TrayPanel(base::Child child) : child_(std::move(child)) {}
  base::Child child_;
};

// dunst on the current DISPLAY and session bus, owning org.freedesktop.Notifications, so that
// notify-send is answered.
class NotificationDaemon {
 public:
  // Nothing when dunst is not installed; a test failure when it does not take the bus name.
  static std::unique_ptr<NotificationDaemon> start(const std::string& workDir);
  ~NotificationDaemon();
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

 private:
  explicit NotificationDaemon(base::Child child) : child_(std::move(child)) {}
  base::Child child_;
};

// Runs gdbus with args on the session bus; its output, or nothing when it fails.
std::optional<std::string> gdbus(const std::vector<std::string>& args);
// The watcher's RegisteredStatusNotifierItems as gdbus prints it; empty when it cannot be read.
std::string registeredTrayItems();

}  // namespace tolvo::testkit
