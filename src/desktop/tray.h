// The tray icon: a StatusNotifierItem with a one-entry menu on the session bus. Every click only
// asks the window to show itself; the tray reads and changes no application state.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::desktop {

struct TrayPixmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Bytes;  // rows from the top, 4 bytes a pixel: A, R, G, B, colour premultiplied
};

// The item's pixmaps from the built-in 128 x 128 image: one, or none when it does not decode.
std::vector<TrayPixmap> trayIconPixmaps();
// The same from given images; logo stands in when the cropped tray image comes back empty.
std::vector<TrayPixmap> trayIconPixmaps(std::string_view trayPng, std::string_view logoPng);

// Asks the window to show itself; must never block (the window's show-window queue).
using ShowWindow = std::function<void()>;

// Starts the tray in a task of its own and returns at once. When the tray cannot be set up, one
// line goes to standard error and the client runs on without it.
void startSystemTray(const std::string& baseAddress, ShowWindow showWindow);

// Sets the tray up and serves it until stop is requested (never, from startSystemTray). Returns
// only with an error when set-up fails, or with success after a stop.
base::Status runTray(const std::string& baseAddress, ShowWindow showWindow, std::stop_token stop = {});

}  // namespace tolvo::desktop
