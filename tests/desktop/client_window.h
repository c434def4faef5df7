// The real client binary with its window under Xvfb and openbox, a private session bus with a
// tray host (and, when asked, a notification daemon), and the stand-in core; the test reads the
// window through the widget tree the client writes after each poll, drives it with xdotool, and
// reads the state from the control API.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/fake_xray_kit.h"
#include "kit/session_bus.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"

namespace tolvo::testkit {

class ClientWindow : public ::testing::Test {
 protected:
  // Runs only as root in namespaces of the test's own (HOSTNS).
  void SetUp() override {
    const char* inside = std::getenv("TOLVO_HOSTNS");
    if (!inside || std::string(inside) != "1") GTEST_SKIP() << "needs root and namespaces of its own";
    // Not installed skips; installed but failing to start fails (and ends the test here).
    xs_ = XServer::start(900, 1000);
    ASSERT_TRUE(xs_ || !HasFailure()) << "no Xvfb";
    if (!xs_) GTEST_SKIP() << "no Xvfb";
    wm_ = WindowManager::start();
    ASSERT_TRUE(wm_ || !HasFailure()) << "no openbox";
    if (!wm_) GTEST_SKIP() << "no openbox";
    bus_ = SessionBus::start({"XDG_CONFIG_HOME=" + home.file(".config"), "HOME=" + home.path()});
    ASSERT_TRUE(bus_);
    panel_ = TrayPanel::start(home.file(".config"));
    ASSERT_TRUE(panel_);
    if (realNotifications) {
      notices_ = NotificationDaemon::start(home.path());
      ASSERT_TRUE(notices_) << "no dunst";
    } else {
      bin.hide("notify-send");
    }
    const std::string core = fakes::installFakeXray(home.path());
    auto r = base::runProgram({"setcap", "cap_net_admin,cap_net_raw+ep", core});
    ASSERT_TRUE(r.ok() && r->exitCode == 0);
  }
  void TearDown() override {
    notices_.reset();
    panel_.reset();
    bus_.reset();
    wm_.reset();
    xs_.reset();
  }

  base::Child start() {
    auto c = base::Child::spawn(
        {.argv = {TOLVO_BINARY_DIR "/tolvo-vpn"},
         .extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config"),
                      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "TOLVO_UI_TREE=" + tree},
         .outputPath = home.file("client.log")});
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }
  // gsettings on the desktop settings the client writes (the keyfile back end in this HOME); its
  // trimmed output, or nothing when it failed.
  std::optional<std::string> gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    auto r = base::runProgram(
        args, {.extraEnv = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.file(".config")}});
    if (!r.ok() || r->exitCode != 0) return std::nullopt;
    return base::trim(r->out);
  }
  std::optional<base::Json> readTree() {
    auto b = base::readFile(tree);
    if (!b) return std::nullopt;
    auto j = base::parseJSON(*b);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  base::Json treeNode(const std::string& name) {
    auto t = readTree();
    const base::Json* n = t ? findNode(*t, name) : nullptr;
    return n ? *n : base::Json();
  }
  bool dialogShown(const std::string& text) {
    auto t = readTree();
    return t && holdsText((*t)["dialogs"], text);
  }
  std::string token() { return base::trim(home.read(".tolvo-vpn-client/api_token")); }
  std::optional<base::Json> state() {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Get("/api/state", httplib::Headers{{"X-TOLVO-Token", token()}});
    if (!r || r->status != 200) return std::nullopt;
    auto j = base::parseJSON(r->body);
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  // The status of a POST, for asking whether a route exists yet.
  int post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", 17888);
    auto r = c.Post(path.c_str(), httplib::Headers{{"X-TOLVO-Token", token()}}, body, "application/json");
    return r ? r->status : -1;
  }
  std::string windowId() { return testkit::visibleWindowId(); }
  // The window to click into.
  std::string targetWindow() { return testkit::visibleWindowId("TOLVO-VPN", std::chrono::seconds(20)); }
  void xdo(std::vector<std::string> args) {
    auto st = testkit::xdotool(std::move(args));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Clicks the middle of a rectangle of the tree ([x, y, w, h] in window pixels).
  void clickRect(const base::Json& r) {
    const std::string wid = targetWindow();
    ASSERT_FALSE(wid.empty());
    xdo({"mousemove", "--window", wid, std::to_string(int(r[0].get<float>() + r[2].get<float>() / 2)),
         std::to_string(int(r[1].get<float>() + r[3].get<float>() / 2))});
    xdo({"click", "1"});
  }
  // Scrolls the tab with the mouse wheel until the named widget lies between the header and the
  // tab bar (the tree is written after each poll, so each turn waits for a fresh one).
  void reveal(const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      auto t = readTree();
      const base::Json* n = t ? findNode(*t, name) : nullptr;
      const base::Json* tabs = t ? findNode(*t, "tabs") : nullptr;
      if (!n || !tabs || !(*t)["dialogs"].empty()) return;
      const base::Json rect = (*n)["rect"];
      const float top = rect[1].get<float>(), bottom = top + rect[3].get<float>();
      if (top >= 45 && bottom <= (*tabs)["buttons"][0][1].get<float>()) return;
      const std::string wid = targetWindow();
      if (wid.empty()) return;
      xdo({"mousemove", "--window", wid, "200", "300"});
      xdo({"click", top < 45 ? "4" : "5"});
      if (!waitFor([&] { return treeNode(name)["rect"] != rect; }, std::chrono::seconds(6))) return;
    }
  }
  // Clicks the named widget where the tree says it is drawn until done holds; the tree is written
  // after each poll, so each try waits for a fresh one.
  void tap(const std::string& name, const std::function<bool()>& done, int tries = 4) {
    for (int i = 0; i < tries && !done(); ++i) {
      ASSERT_TRUE(waitFor([&] { return treeNode(name)["drawn"] == true; }, std::chrono::seconds(30)))
          << name << " never drawn";
      reveal(name);
      clickRect(treeNode(name)["rect"]);
      if (::testing::Test::HasFatalFailure()) return;
      if (waitFor(done, std::chrono::seconds(20))) return;
    }
    EXPECT_TRUE(done()) << "tapping " << name << " did nothing\n" << home.read("client.log");
  }
  // Opens the select's list and clicks the option until the state holds what done asks.
  void choose(const std::string& name, const std::string& option, const std::function<bool()>& done) {
    const auto options = treeNode(name)["options"];
    const auto at = std::find(options.begin(), options.end(), option);
    ASSERT_NE(at, options.end()) << option;
    const size_t i = size_t(at - options.begin());
    for (int k = 0; k < 4 && !done(); ++k) {
      tap(name, [&] { return treeNode(name)["open_options"].size() == options.size(); });
      if (::testing::Test::HasFatalFailure()) return;
      clickRect(treeNode(name)["open_options"][i]);
      waitFor(done, std::chrono::seconds(20));
    }
    EXPECT_TRUE(done()) << name << ": " << option;
  }
  void selectTab(int i) {
    for (int k = 0; k < 4 && treeNode("tabs")["selected"] != i; ++k) {
      clickRect(treeNode("tabs")["buttons"][i]);
      waitFor([&] { return treeNode("tabs")["selected"] == i; }, std::chrono::seconds(10));
    }
    ASSERT_EQ(treeNode("tabs")["selected"], i);
  }
  // Closes the topmost dialog with its named button.
  void closeDialog(const char* button = "dialog-ok") {
    auto dialogs = [&] {
      auto t = readTree();
      return t ? int((*t)["dialogs"].size()) : -1;
    };
    const int before = dialogs();
    if (before <= 0) return;
    tap(button, [&] { return dialogs() < before; });
  }

  // Set by a test's constructor: dunst answers the client's notify-send instead of no such program.
  bool realNotifications = false;
  TempHome home;
  FakeBin bin;
  std::string tree = home.file("ui-tree.json");
  std::unique_ptr<XServer> xs_;
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<TrayPanel> panel_;
  std::unique_ptr<NotificationDaemon> notices_;
};

}  // namespace tolvo::testkit
