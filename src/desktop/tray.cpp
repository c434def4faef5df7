/*
 * Publishes a tray icon on the D-Bus session bus and serves it until stopped. runTray goes through
 * a fixed order: open the session connection, export the item object and the optional menu object,
 * claim a bus name, register with the first watcher that accepts, then subscribe to the watcher's
 * return. The item's properties are all constant, and each click method and the menu's "clicked"
 * event only call ShowWindow. Every set-up failure becomes a base::Error, which startSystemTray
 * prints as one line on standard error.
 */
#include "desktop/tray.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "base/task.h"
#include "desktop/logo.h"
#include "toolkit/png.h"

namespace tolvo::embedded {
// Raw bytes of the built-in tray image, passed to trayIconPixmaps.
extern const std::string_view tray_png;
}

namespace tolvo::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kTitle = "TOLVO-VPN";
// RequestName flag from the D-Bus specification: fail at once instead of waiting in the owner
// queue.
constexpr uint32_t kDoNotQueue = 4;
// RequestName reply codes from the D-Bus specification; either one means this connection owns the
// name.
constexpr uint32_t kPrimaryOwner = 1, kAlreadyOwner = 4;

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Layout = sdbus::Struct<int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

// One of the two watcher flavours; the freedesktop one takes the item's path, the KDE one its bus name.
struct Watcher {
  const char* Name;
  const char* Interface;
  bool ByPath;
};
// Tried in this order, so the KDE watcher wins when both are present.
constexpr Watcher kWatchers[] = {
    {"org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", false},
    {"org.freedesktop.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher", true},
};

// Falls back to the error name when the message is empty, so the text is never blank because of a
// missing message.
std::string busErrorText(const sdbus::Error& e) {
  return e.getMessage().empty() ? e.getName() : e.getMessage();
}

base::Error busError(const char* head, const sdbus::Error& e) {
  return base::Error::wrap(head, base::Error(busErrorText(e)));
}

// Returns the bus daemon's reply code rather than throwing on a taken name; bus failures still
// throw sdbus::Error.
uint32_t requestName(sdbus::IConnection& conn, const std::string& name) {
  auto bus = sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  uint32_t reply = 0;
  bus->callMethod("RequestName")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name, kDoNotQueue)
      .storeResultsTo(reply);
  return reply;
}

// Register with w, waiting for the reply; throws sdbus::Error when the watcher refuses or is absent.
void registerItem(sdbus::IProxy& watcher, const Watcher& w, const std::string& busName) {
  // A call with no reply handler attached is sent and waited for when the temporary is destroyed,
  // which is where a refusal throws.
  if (w.ByPath)
    watcher.callMethod("RegisterStatusNotifierItem")
        .onInterface(w.Interface)
        .withArguments(sdbus::ObjectPath(kItemPath));
  else
    watcher.callMethod("RegisterStatusNotifierItem").onInterface(w.Interface).withArguments(busName);
}

}  // namespace

std::vector<TrayPixmap> trayIconPixmaps(std::string_view trayPng, std::string_view logoPng) {
  // An empty crop of the tray image falls back to the logo; if both fail, decodePNG gets empty
  // input and the function returns no pixmaps.
  std::string png = circleCropPNG(trayPng);
  if (png.empty()) png = circleCropPNG(logoPng);
  auto img = toolkit::decodePNG(png);
  if (!img) return {};
  TrayPixmap p{img->Width, img->Height, std::vector<uint8_t>(img->Pixels.size())};
  // Input is read as R, G, B, A per pixel and written as A, R, G, B; a trailing partial pixel is
  // skipped and its bytes stay zero.
  for (size_t i = 0; i + 3 < img->Pixels.size(); i += 4) {
    // Scaling by 0x101 maps 0..255 onto 0..65535, so alpha 255 becomes 65535 and alpha 128 becomes
    // 32896.
    const uint32_t a16 = img->Pixels[i + 3] * 0x101u;
    // Premultiplied on the 16-bit scale, then its high byte, as image libraries report colour.
    auto pm = [&](uint8_t c) { return uint8_t(((c * 0x101u) * a16 / 0xffffu) >> 8); };
    // The high byte of the 16-bit alpha is the original alpha byte.
    p.Bytes[i] = uint8_t(a16 >> 8);
    p.Bytes[i + 1] = pm(img->Pixels[i]);
    p.Bytes[i + 2] = pm(img->Pixels[i + 1]);
    p.Bytes[i + 3] = pm(img->Pixels[i + 2]);
  }
  return {std::move(p)};
}

std::vector<TrayPixmap> trayIconPixmaps() {
  return trayIconPixmaps(embedded::tray_png, logoPNG());
}

namespace {

// The item the tray host shows: constant properties, and clicks that show the window.
base::Result<std::unique_ptr<sdbus::IObject>> publishItem(sdbus::IConnection& conn,
                                                          const ShowWindow& showWindow) {
  std::vector<Pixmap> pixmaps;
  // The pixel bytes are moved into the bus structs, and the getter below serves this one vector
  // for the object's lifetime.
  for (auto& p : trayIconPixmaps()) pixmaps.emplace_back(p.Width, p.Height, std::move(p.Bytes));
  // Every click of any kind only shows the window; the pointer position does not matter.
  auto onClick = [showWindow](int32_t, int32_t) { showWindow(); };
  try {
    auto item = sdbus::createObject(conn, kItemPath);
    // Each getter captures its own copy of the value, so the lambda stays valid after this
    // function returns.
    auto text = [&](const char* name, std::string value) {
      item->registerProperty(name).onInterface(kItemInterface).withGetter([value] { return value; });
    };
    text("Category", "NetworkStatus");
    text("Id", "tolvo-vpn");
    text("Title", kTitle);
    text("Status", "Active");
    text("IconName", "tolvo-vpn");
    // Zero is reported as the window id.
    item->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return uint32_t{0}; });
    item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([pixmaps] {
      return pixmaps;
    });
    item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([] {
      return ToolTip(std::string(), std::vector<Pixmap>{}, std::string(kTitle), std::string("VLESS REALITY"));
    });
    item->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    item->registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
      return sdbus::ObjectPath(kMenuPath);
    });
    // The values never change, so no change signal is ever due.
    item->setInterfaceFlags(kItemInterface).withPropertyUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
    // All three click methods share one handler, so a context-menu request also just shows the
    // window.
    for (const char* m : {"Activate", "SecondaryActivate", "ContextMenu"})
      item->registerMethod(m)
          .onInterface(kItemInterface)
          .withInputParamNames("x", "y")
          .implementedAs(onClick);
    // Nothing is exported on the bus until registration is finished; a throw before that point is
    // turned into an error result.
    item->finishRegistration();
    return item;
  } catch (const sdbus::Error& e) {
    return busError("не удалось опубликовать значок на шине", e);
  }
}

// The one-entry menu, or nothing: it is a convenience for hosts that open it; the item works
// without it.
std::unique_ptr<sdbus::IObject> publishMenu(sdbus::IConnection& conn, const ShowWindow& showWindow) {
  // Any bus error drops the menu and returns null; runTray carries on, and the item still
  // advertises the menu path.
  try {
    auto menu = sdbus::createObject(conn, kMenuPath);
    menu->registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([](int32_t, int32_t, const std::vector<std::string>&) {
          // A single root node with id 0 and no children, at revision 0; the request's parent,
          // depth and property filters are ignored.
          std::map<std::string, sdbus::Variant> props{{"label", sdbus::Variant(std::string(kTitle))}};
          return std::make_tuple(uint32_t{0},
                                 Layout(int32_t{0}, std::move(props), std::vector<sdbus::Variant>{}));
        });
    menu->registerMethod("Event")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([showWindow](int32_t, const std::string& event, const sdbus::Variant&, uint32_t) {
          // Events other than "clicked", such as hover or open, are ignored.
          if (event == "clicked") showWindow();
        });
    menu->registerMethod("AboutToShow")
        .onInterface(kMenuInterface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](int32_t) { return false; });
    menu->finishRegistration();
    return menu;
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

// The well-known item name, or one of this process's own when another holds it.
base::Result<std::string> claimBusName(sdbus::IConnection& conn) {
  std::string busName = "org.kde.StatusNotifierItem-tolvo-vpn";
  try {
    uint32_t r = requestName(conn, busName);
    // A refused request is thrown here only so that it reaches the same fallback as a bus failure.
    if (r != kPrimaryOwner && r != kAlreadyOwner) throw sdbus::Error("org.tolvo.NameTaken", busName);
    return busName;
  } catch (const sdbus::Error&) {
  }
  // The fallback name carries the process id, so two running clients do not compete for it.
  busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  try {
    uint32_t r = requestName(conn, busName);
    if (r != kPrimaryOwner && r != kAlreadyOwner) return base::Error("имя " + busName + " на шине занято");
  } catch (const sdbus::Error& e) {
    return busError("не удалось занять имя на шине", e);
  }
  return busName;
}

struct Registration {
  const Watcher* watcher = nullptr;
  std::unique_ptr<sdbus::IProxy> proxy;
};

// Registers the item with the first watcher flavour that takes it.
base::Result<Registration> registerWithWatcher(sdbus::IConnection& conn, const std::string& busName) {
  std::string lastError;
  // Only the error text of the last watcher tried is kept for the final message.
  for (const Watcher& w : kWatchers) {
    try {
      auto proxy = sdbus::createProxy(conn, w.Name, "/StatusNotifierWatcher");
      registerItem(*proxy, w, busName);
      // The proxy is kept alive in the result because the re-registration callback calls through
      // it later.
      return Registration{&w, std::move(proxy)};
    } catch (const sdbus::Error& e) {
      lastError = busErrorText(e);
    }
  }
  // Reached only when every watcher flavour failed.
  return base::Error::wrap("в сеансе нет области уведомлений", base::Error(lastError));
}

// A tray host that restarts forgets its items; registering again on its return keeps the icon
// for the rest of the session. Without the match the icon still shows, only not after a restart.
sdbus::Slot reregisterOnWatcherReturn(sdbus::IConnection& conn, const Registration& reg,
                                      const std::string& busName) {
  try {
    // The match rule passes only NameOwnerChanged signals for the chosen watcher's name.
    return conn.addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='") +
            reg.watcher->Name + "'",
        [&reg, &busName](sdbus::Message& msg) {
          std::string name, oldOwner, newOwner;
          msg >> name >> oldOwner >> newOwner;
          // An empty new owner means the watcher left the bus; registration is sent again only
          // when it gains an owner.
          if (newOwner.empty()) return;
          // Asynchronous: the watcher may ask for the item's properties before it answers.
          auto call =
              reg.proxy->callMethodAsync("RegisterStatusNotifierItem").onInterface(reg.watcher->Interface);
          if (reg.watcher->ByPath)
            call.withArguments(sdbus::ObjectPath(kItemPath)).uponReplyInvoke([](const sdbus::Error*) {});
          else
            call.withArguments(busName).uponReplyInvoke([](const sdbus::Error*) {});
        });
  } catch (const sdbus::Error&) {
    // An empty slot means no subscription; the tray still works until the host restarts.
    return {};
  }
}

}  // namespace

// The base address is accepted but not used.
base::Status runTray(const std::string& /*baseAddress*/, ShowWindow showWindow, std::stop_token stop) {
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return busError("нет сессионной шины D-Bus", e);
  }
  // The item is exported before the name is claimed and registered, so it can already answer the
  // watcher's property queries.
  auto item = publishItem(*conn, showWindow);
  if (!item) return item.error();
  // A null menu is allowed; it is still held so the object stays exported while the loop runs.
  const auto menu = publishMenu(*conn, showWindow);
  const auto busName = claimBusName(*conn);
  if (!busName) return busName.error();
  const auto reg = registerWithWatcher(*conn, *busName);
  if (!reg) return reg.error();
  const sdbus::Slot watcherBack = reregisterOnWatcherReturn(*conn, *reg, *busName);

  // Requesting stop from another thread makes the event loop return; the callback is removed when
  // runTray returns.
  std::stop_callback leave(stop, [&] { conn->leaveEventLoop(); });
  try {
    // A stop already requested runs the callback at once, before the loop exists, so the loop is
    // entered only when no stop has been requested yet.
    if (!stop.stop_requested()) conn->enterEventLoop();
  } catch (const sdbus::Error& e) {
    return busError("соединение с шиной D-Bus прервано", e);
  }
  return {};
}

void startSystemTray(const std::string& baseAddress, ShowWindow showWindow) {
  base::startTask([baseAddress, showWindow = std::move(showWindow)] {
    // With the default stop token no stop is ever requested, so this call returns only on a set-up
    // or connection error.
    auto r = runTray(baseAddress, showWindow);
    if (!r) std::fprintf(stderr, "tray: %s (окно остаётся основным интерфейсом)\n", r.error().text().c_str());
  });
}

}  // namespace tolvo::desktop
