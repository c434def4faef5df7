/*
 * Tests the tray in two parts: trayIconPixmaps, which turns a PNG into alpha-first, premultiplied
 * pixmaps, and runTray, which publishes a StatusNotifierItem and a dbusmenu on the session bus.
 * TrayOnBus starts a private session bus for each test, and some tests add Xvfb plus xfce4-panel
 * as a real watcher. Others use FakeWatcher, or no watcher at all. runTray runs on a jthread whose
 * stop token TearDown triggers, and its final status is stored in result under mu for ended() to
 * read. Its show callback both counts in posts and posts to a ShowWindowQueue, so tests check how
 * many activations fired and how many signals wait.
 */
#include "desktop/tray.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app/lifecycle.h"
#include "desktop/logo.h"
#include "kit/session_bus.h"
#include "kit/temp_home.h"
#include "kit/wait.h"
#include "kit/xvfb.h"
#include "toolkit/png.h"

namespace tolvo::desktop {
namespace {

using namespace std::chrono_literals;
using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;

// 128 x 128 pixels at 4 bytes each gives 65536 bytes, and the first four bytes are the top-left
// pixel.
TEST(TrayIconPixmaps, BuiltInImageGivesOneSquareOf128) {
  auto p = trayIconPixmaps();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Width, 128);
  EXPECT_EQ(p[0].Height, 128);
  ASSERT_EQ(p[0].Bytes.size(), 128u * 128 * 4);
  EXPECT_EQ(std::vector<uint8_t>(p[0].Bytes.begin(), p[0].Bytes.begin() + 4), std::vector<uint8_t>(4, 0))
      << "transparent corner";
  // Pixel (64,64) in row-major order starts at (64*128+64)*4 = 33024, and its first byte is alpha.
  const size_t centre = (64 * 128 + 64) * 4;
  EXPECT_EQ(p[0].Bytes[centre], 0xff) << "opaque centre, alpha first";
}

TEST(TrayIconPixmaps, PixelsAreAlphaFirstWithColourPremultiplied) {
  // A single row is never cropped, so the pixels reach the conversion as they are.
  toolkit::RgbaImage img{
      4, 1, {255, 0, 0, 255, /**/ 0, 255, 0, 128, /**/ 200, 100, 50, 0, /**/ 100, 50, 255, 51}};
  // The first argument is the tray image and the second the logo; a valid tray image is used as it
  // is, so the result is 4 x 1.
  auto p = trayIconPixmaps(toolkit::encodePNG(img), logoPNG());
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Width, 4);
  EXPECT_EQ(p[0].Height, 1);
  // Traced: red at alpha 255 stays ff,ff,0,0. Green at alpha 128 gives 255*128/255 = 0x80. A zero
  // alpha zeroes the colour too. 100,50,255 at alpha 51 gives 20,10,51.
  EXPECT_EQ(p[0].Bytes, (std::vector<uint8_t>{0xff, 0xff, 0, 0, /**/ 0x80, 0, 0x80, 0, /**/ 0, 0, 0, 0,
                                              /**/ 51, 20, 10, 51}));
}

TEST(TrayIconPixmaps, EmptyTrayImageTakesTheLogoAndABrokenOneGivesNone) {
  // An empty tray image falls back to the logo, whose pixmap here is 256 wide.
  auto fromLogo = trayIconPixmaps("", logoPNG());
  ASSERT_EQ(fromLogo.size(), 1u);
  EXPECT_EQ(fromLogo[0].Width, 256);
  // A non-empty image that does not decode gives no pixmaps rather than the logo.
  EXPECT_TRUE(trayIconPixmaps("not a png at all", logoPNG()).empty());
}

// A watcher of the test's own that only records what registers with it.
template <class Arg>
class FakeWatcher {
 public:
  // Claims the watcher name on its own connection and exports RegisterStatusNotifierItem under
  // iface, served by an async event loop; Arg picks the D-Bus type of the registered value.
  FakeWatcher(const std::string& name, const std::string& iface)
      : conn_(sdbus::createSessionBusConnection()) {
    conn_->requestName(name);
    obj_ = sdbus::createObject(*conn_, "/StatusNotifierWatcher");
    // The handler runs on the event-loop thread while seen() runs on the test thread, hence the
    // lock.
    obj_->registerMethod("RegisterStatusNotifierItem").onInterface(iface).implementedAs([this](const Arg& a) {
      std::lock_guard lock(mu_);
      seen_.push_back(a);
    });
    obj_->finishRegistration();
    conn_->enterEventLoopAsync();
  }
  // Leaving the loop first means no handler can run while the members are being destroyed.
  ~FakeWatcher() { conn_->leaveEventLoop(); }
  // Converts each Arg to a string so both watcher kinds compare the same way, and returns a copy
  // taken under the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return {seen_.begin(), seen_.end()};
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> obj_;
  std::mutex mu_;
  std::vector<Arg> seen_;
};

const std::string kFixedName = "org.kde.StatusNotifierItem-tolvo-vpn";

class TrayOnBus : public ::testing::Test {
 protected:
  testkit::TempHome home;
  std::unique_ptr<testkit::XServer> x;
  std::unique_ptr<testkit::SessionBus> bus;
  std::unique_ptr<testkit::TrayPanel> panel;
  app::ShowWindowQueue shows;
  std::atomic<int> posts{0};
  std::mutex mu;
  std::optional<base::Status> result;
  // TearDown stops and joins this thread before the panel, bus and X server go, so runTray ends
  // while its bus still exists.
  std::jthread tray;

  std::string configHome() const { return home.file(".config"); }

  void SetUp() override {
    bus = testkit::SessionBus::start({"XDG_CONFIG_HOME=" + configHome(), "HOME=" + home.path()});
    // Both variables point into the temporary home, so the panel's configuration stays inside it.
    if (!bus) GTEST_SKIP() << "no dbus-daemon";
  }
  void TearDown() override {
    tray.request_stop();
    if (tray.joinable()) tray.join();
    panel.reset();
    bus.reset();
    x.reset();
  }
  void startPanel() {
    x = testkit::XServer::start();
    ASSERT_TRUE(x) << "no Xvfb";
    panel = testkit::TrayPanel::start(configHome());
    ASSERT_TRUE(panel) << "no xfce4-panel";
  }
  void startTray() {
    // The stop token is what TearDown's request_stop uses to end runTray.
    tray = std::jthread([this](std::stop_token st) {
      auto r = runTray(
          "http://127.0.0.1:1/", [this] { ++posts, shows.post(); }, st);
      std::lock_guard lock(mu);
      result = r;
    });
  }
  std::optional<base::Status> ended() {
    std::lock_guard lock(mu);
    return result;
  }
  bool registered(const std::string& item) {
    // Wrapping the item in single quotes keeps a name that is a prefix of another from matching.
    return testkit::registeredTrayItems().find("'" + item + "'") != std::string::npos;
  }
  // Builds a gdbus command line, so arguments are gdbus text values such as "int32 -5" or "@as
  // []"; the reply comes back as text, or empty if the call fails.
  std::optional<std::string> call(const std::string& dest, const std::string& path, const std::string& method,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> a{"call",          "--session", "--dest",   dest,
                               "--object-path", path,        "--method", method};
    a.insert(a.end(), args.begin(), args.end());
    return testkit::gdbus(a);
  }
};

TEST_F(TrayOnBus, RegistersWithTheTrayHostAndEveryClickPostsOneShowSignal) {
  startPanel();
  startTray();
  // The panel has to start and register the item, hence the long wait.
  ASSERT_TRUE(testkit::waitFor([&] { return registered(kFixedName + "/StatusNotifierItem"); }, 30s))
      << testkit::registeredTrayItems();
  EXPECT_FALSE(ended()) << "the tray keeps serving";

  // Activate, SecondaryActivate, ContextMenu and a dbusmenu "clicked" event each post once. A
  // "hovered" event and AboutToShow post nothing, and AboutToShow replies false.
  struct Case {
    const char* path;
    const char* method;
    std::vector<std::string> args;
    const char* reply;
    int posts;
  } cases[] = {
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"10", "20"}, "()\n", 1},
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"}, "()\n", 1},
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", {"int32 -5", "7"}, "()\n", 1},
      {"/MenuBar", "com.canonical.dbusmenu.Event", {"0", "clicked", "<0>", "0"}, "()\n", 1},
      {"/MenuBar", "com.canonical.dbusmenu.Event", {"0", "hovered", "<0>", "0"}, "()\n", 0},
      {"/MenuBar", "com.canonical.dbusmenu.AboutToShow", {"0"}, "(false,)\n", 0},
  };
  for (const auto& c : cases) {
    // The second argument tells "clicked" from "hovered" in the trace.
    SCOPED_TRACE(std::string(c.method) + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const int before = posts;
    EXPECT_EQ(call(kFixedName, c.path, c.method, c.args), c.reply);
    EXPECT_EQ(posts - before, c.posts);
    // receive(0) also takes the signal, so each case starts with an empty queue.
    EXPECT_EQ(shows.receive(0), c.posts == 1);
  }

  // A second click before the window took the first one leaves a single signal waiting.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call(kFixedName, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"1", "1"}));
  // Four posts from the cases plus these two make 6, yet only one signal waits: posts still
  // pending in the queue merge into one.
  EXPECT_EQ(posts, 6);
  EXPECT_TRUE(shows.receive(0));
  EXPECT_FALSE(shows.receive(0));
}

TEST_F(TrayOnBus, PropertiesMenuAndIntrospectionReadBackAsPublished) {
  startPanel();
  startTray();
  ASSERT_TRUE(testkit::waitFor([&] { return registered(kFixedName + "/StatusNotifierItem"); }, 30s));

  auto conn = sdbus::createSessionBusConnection();
  auto item = sdbus::createProxy(*conn, kFixedName, "/StatusNotifierItem");
  std::map<std::string, sdbus::Variant> all;
  item->callMethod("GetAll")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.kde.StatusNotifierItem"))
      .storeResultsTo(all);
  struct Text {
    const char* name;
    const char* value;
  } texts[] = {{"Category", "NetworkStatus"},
               {"Id", "tolvo-vpn"},
               {"Title", "TOLVO-VPN"},
               {"Status", "Active"},
               {"IconName", "tolvo-vpn"}};
  // Comparing the whole type map also proves these ten are the only properties.
  std::map<std::string, std::string> types;
  for (auto& [name, v] : all) types[name] = v.peekValueType();
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"Category", "s"},
                                                       {"Id", "s"},
                                                       {"Title", "s"},
                                                       {"Status", "s"},
                                                       {"WindowId", "u"},
                                                       {"IconName", "s"},
                                                       {"IconPixmap", "a(iiay)"},
                                                       {"ToolTip", "(sa(iiay)ss)"},
                                                       {"ItemIsMenu", "b"},
                                                       {"Menu", "o"}}));
  for (const auto& t : texts) EXPECT_EQ(all[t.name].get<std::string>(), t.value) << t.name;
  EXPECT_EQ(all["WindowId"].get<uint32_t>(), 0u);
  EXPECT_FALSE(all["ItemIsMenu"].get<bool>());
  EXPECT_EQ(all["Menu"].get<sdbus::ObjectPath>(), "/MenuBar");
  // The tooltip fields are icon name, icon pixmaps, title and description; here only title and
  // description are set.
  auto tip = all["ToolTip"].get<sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>>();
  EXPECT_EQ(tip.get<0>(), "");
  EXPECT_TRUE(tip.get<1>().empty());
  EXPECT_EQ(tip.get<2>(), "TOLVO-VPN");
  EXPECT_EQ(tip.get<3>(), "VLESS REALITY");
  auto pixmaps = all["IconPixmap"].get<std::vector<Pixmap>>();
  ASSERT_EQ(pixmaps.size(), 1u);
  auto want = trayIconPixmaps();
  EXPECT_EQ(pixmaps[0].get<0>(), 128);
  EXPECT_EQ(pixmaps[0].get<1>(), 128);
  // The published bytes equal the built-in image's conversion.
  EXPECT_TRUE(pixmaps[0].get<2>() == want[0].Bytes);

  // Parent 0, unlimited depth and no property filter: the root has only a label and no children.
  EXPECT_EQ(call(kFixedName, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "int32 -1", "@as []"}),
            "(uint32 0, (0, {'label': <'TOLVO-VPN'>}, @av []))\n");

  std::string xml;
  item->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);
  for (const char* iface : {"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties",
                            "org.kde.StatusNotifierItem"})
    EXPECT_NE(xml.find(std::string("<interface name=\"") + iface + "\">"), std::string::npos) << iface;
  for (const char* m : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    auto at = xml.find(std::string("<method name=\"") + m + "\">");
    ASSERT_NE(at, std::string::npos) << m;
    // The slice ends at this method's closing tag, so an x or y argument from another method
    // cannot satisfy the check.
    auto body = xml.substr(at, xml.find("</method>", at) - at);
    EXPECT_NE(body.find("<arg type=\"i\" name=\"x\" direction=\"in\"/>"), std::string::npos) << body;
    EXPECT_NE(body.find("<arg type=\"i\" name=\"y\" direction=\"in\"/>"), std::string::npos) << body;
  }
  auto at = xml.find("<interface name=\"org.kde.StatusNotifierItem\">");
  ASSERT_NE(at, std::string::npos);
  auto itemPart = xml.substr(at, xml.find("</interface>", at) - at);
  EXPECT_EQ(itemPart.find("<signal"), std::string::npos) << "no change signal is ever sent";
}

TEST_F(TrayOnBus, ARestartedTrayHostGetsTheIconAgain) {
  startPanel();
  startTray();
  ASSERT_TRUE(testkit::waitFor([&] { return registered(kFixedName + "/StatusNotifierItem"); }, 30s));
  panel.reset();
  // Waiting for an empty list makes sure the new panel is a fresh watcher, so the later
  // registration proves the tray registered again.
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::registeredTrayItems().empty(); }, 30s))
      << "the old watcher is still on the bus";
  panel = testkit::TrayPanel::start(configHome());
  ASSERT_TRUE(panel);
  EXPECT_TRUE(testkit::waitFor([&] { return registered(kFixedName + "/StatusNotifierItem"); }, 30s))
      << testkit::registeredTrayItems();
  EXPECT_FALSE(ended());
}

TEST_F(TrayOnBus, ATakenFixedNameFallsBackToTheProcessIdName) {
  auto other = sdbus::createSessionBusConnection();
  // With kFixedName already held, the tray must fall back to a name built from the process id and
  // the suffix 1.
  other->requestName(kFixedName);
  FakeWatcher<std::string> watcher("org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  startTray();
  const std::string pidName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  ASSERT_TRUE(testkit::waitFor([&] { return !watcher.seen().empty(); }, 30s));
  EXPECT_EQ(watcher.seen(), std::vector<std::string>{pidName});
  EXPECT_EQ(call(pidName, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"}), "()\n");
  EXPECT_TRUE(shows.receive(0));
}

TEST_F(TrayOnBus, WithoutTheKdeWatcherTheFreedesktopOneGetsTheItemPath) {
  // The freedesktop watcher is sent the object path rather than a bus name.
  FakeWatcher<sdbus::ObjectPath> watcher("org.freedesktop.StatusNotifierWatcher",
                                         "org.freedesktop.StatusNotifierWatcher");
  startTray();
  ASSERT_TRUE(testkit::waitFor([&] { return !watcher.seen().empty(); }, 30s));
  EXPECT_EQ(watcher.seen(), std::vector<std::string>{"/StatusNotifierItem"});
  EXPECT_FALSE(ended());
}

TEST_F(TrayOnBus, WithoutAWatcherOrABusTheTrayEndsWithAnError) {
  struct Case {
    const char* name;
    bool withBus;
    const char* text;
  } cases[] = {{"bus without watcher", true, "в сеансе нет области уведомлений"},
               {"no bus", false, "нет сессионной шины D-Bus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> oldAddress;
    if (!c.withBus) {
      oldAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      // Points the session bus at a socket that was never created, so connecting fails.
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.file("no-bus-here")).c_str(), 1);
    }
    {
      std::lock_guard lock(mu);
      // Clears the previous case's status so waitFor sees only this run's end.
      result.reset();
    }
    startTray();
    ASSERT_TRUE(testkit::waitFor([&] { return ended().has_value(); }, 30s));
    // Joined so the thread has finished before the next case replaces tray.
    tray.join();
    auto r = *ended();
    ASSERT_FALSE(r.ok());
    // message() holds the user-facing text; text() is printed only when the check fails.
    EXPECT_EQ(r.error().message(), c.text) << r.error().text();
    EXPECT_EQ(posts, 0);
    if (oldAddress) setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress->c_str(), 1);
  }
}

}  // namespace
}  // namespace tolvo::desktop
