// The window against the stand-in control API under Xvfb with openbox: runs runDesktopUI on the
// test's thread and the steps on a driver thread, and reads and clicks the widget tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/fake_api.h"
#include "desktop/window.h"
#include "kit/temp_home.h"
#include "kit/ui_tree.h"
#include "kit/wait.h"
#include "kit/xvfb.h"
#include "toolkit/app.h"
#include "toolkit/on_ui.h"
#include "toolkit/png.h"

namespace tolvo::desktop {

using base::Json;
using testing::Canned;
using testing::FakeApi;
using testkit::findNode;
using testkit::waitFor;
using toolkit::App;

// The first text anywhere under j (dialog bodies hold their message as a text).
using testkit::holdsText;

inline Json stateWith(std::initializer_list<std::pair<const char*, Json>> members) {
  Json s = testing::emptyState();
  for (auto& [k, v] : members) s[k] = v;
  return s;
}

class WindowTest : public testkit::DesktopSuite {
 protected:
  void SetUp() override {
    if (!desktop()) GTEST_SKIP() << "no Xvfb or openbox here";
    bin_.hide("notify-send");
  }
  void TearDown() override {
    testkit::keepGLDriverMapped();
    // The stand-in refuses loudly whatever the client's routes would refuse or never get.
    for (const auto& u : api_->unexpected()) ADD_FAILURE() << u;
  }

  // Runs the window on this thread and the steps on a driver thread; the steps end with the quit
  // flag and a show signal, as the client's quit does.
  void run(const std::function<void()>& steps, int64_t timeoutMs = 10'000) {
    quit_ = 0;
    std::thread t([&] {
      if (waitFor([] { return App::current() != nullptr; }) && waitFor([&] { return windowId() != ""; })) {
        testkit::keepGLDriverMapped();
        steps();
      } else
        ADD_FAILURE() << "the window never came up";
      quit_ = 1;
      queue_.post();
    });
    DesktopOptions o = opts_;
    o.client.timeoutMs = timeoutMs;
    o.showQueue = &queue_;
    o.quit = &quit_;
    auto st = runDesktopUI(api_->base() + "/", "tok-123", o);
    t.join();
    EXPECT_TRUE(st.ok()) << st.error().text();
  }

  template <class F>
  auto ui(F fn) -> decltype(fn()) {
    return testkit::onUI(*App::current(), fn);
  }
  Json dump() {
    return ui([] { return App::current()->dumpTree(); });
  }
  Json node(const std::string& name) {
    Json j = dump();
    const Json* n = findNode(j, name);
    return n ? *n : Json();
  }
  // Waits until the named widget satisfies pred; reports what it last was.
  bool waitNode(const std::string& name, const std::function<bool(const Json&)>& pred) {
    Json last;
    bool ok = waitFor(
        [&] {
          last = node(name);
          return !last.is_null() && pred(last);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ok) << name << ": " << last.dump();
    return ok;
  }
  bool waitText(const std::string& name, const std::string& text) {
    return waitNode(name, [&](const Json& n) { return n["text"] == text; });
  }
  bool waitDialog(const std::string& text) {
    bool ok = waitFor([&] { return holdsText(dump()["dialogs"], text); }, std::chrono::seconds(30));
    EXPECT_TRUE(ok) << "no dialog with " << text << ": " << dump()["dialogs"].dump();
    return ok;
  }

  std::string windowId() { return testkit::visibleWindowId(); }
  // The window to click into.
  std::string targetWindow() { return testkit::visibleWindowId("TOLVO-VPN", std::chrono::seconds(20)); }
  void xdo(std::vector<std::string> args) {
    auto st = testkit::xdotool(std::move(args));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Scrolls the tab with the mouse wheel until the named widget lies above the tab bar, or the
  // scroll can go no further.
  void reveal(const std::string& name) {
    for (int i = 0; i < 40; ++i) {
      Json d = dump();
      const Json* n = findNode(d, name);
      const Json* tabs = findNode(d, "tabs");
      if (!n || !tabs) return;
      const Json rect = (*n)["rect"];
      const float top = rect[1].get<float>(), h = rect[3].get<float>();
      const float bottom = (*tabs)["buttons"][0][1].get<float>();
      const bool drawn = (*n)["drawn"].get<bool>();
      if (drawn && top >= 44 && top + h <= bottom) return;
      std::string wid = targetWindow();
      if (wid.empty()) return;
      xdo({"mousemove", "--window", wid, "200", "300"});
      xdo({"click", drawn && top < 44 ? "4" : "5"});
      if (!waitFor([&] { return node(name)["rect"] != rect; }, std::chrono::seconds(2)) && drawn) return;
    }
  }
  void click(const std::string& name) {
    Json n;
    ASSERT_TRUE(waitNode(name, [&](const Json& j) { return j.contains("drawn"); }));
    reveal(name);
    ASSERT_TRUE(waitNode(name, [&](const Json& j) { return j["drawn"].get<bool>(); }));
    n = node(name);
    std::string wid = targetWindow();
    ASSERT_FALSE(wid.empty());
    auto r = n["rect"];
    xdo({"mousemove", "--window", wid, std::to_string(int(r[0].get<float>() + r[2].get<float>() / 2)),
         std::to_string(int(r[1].get<float>() + r[3].get<float>() / 2))});
    xdo({"click", "1"});
  }

  // A loaded machine may drop a click that lands between frames: clicks again until done holds.
  void tap(const std::string& name, const std::function<bool()>& done) {
    for (int i = 0; i < 4 && !done(); ++i) {
      click(name);
      if (::testing::Test::HasFatalFailure()) return;
      waitFor(done, std::chrono::seconds(5));
    }
    EXPECT_TRUE(waitFor(done, std::chrono::seconds(20))) << "tapping " << name << " did nothing";
  }
  // Taps until the API has seen n requests to path.
  void tapSends(const std::string& name, const std::string& path, int n = -1) {
    if (n < 0) n = api_->count(path) + 1;
    tap(name, [&] { return api_->count(path) >= n; });
  }
  // Waits for the window's next state poll: what an action paints lasts until the poll after it,
  // 2 s later, which repaints the status from the state.
  void waitForPoll() {
    const int n = api_->count("/api/state");
    ASSERT_TRUE(waitFor([&] { return api_->count("/api/state") > n; }, std::chrono::seconds(10)));
  }
  bool dialogShown(const std::string& text) { return holdsText(dump()["dialogs"], text); }
  int dialogCount() { return int(dump()["dialogs"].size()); }
  // Closes the dialogs on top, one by one, with whichever of their buttons is named.
  void closeDialogs(const char* button = "dialog-ok") {
    while (dialogCount() > 0) {
      const int before = dialogCount();
      tap(button, [&] { return dialogCount() < before; });
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Clicks into the entry until it has the focus, then types the text through the X server.
  void typeInto(const std::string& name, const std::string& text) {
    tap(name, [&] { return node(name)["focused"] == true; });
    xdo({"type", "--delay", "20", text});
  }
  // Clicks the tab's own button in the bar, as a user would.
  void selectTab(int i) {
    for (int k = 0; k < 4 && node("tabs")["selected"] != i; ++k) {
      auto b = node("tabs")["buttons"][i];
      std::string wid = targetWindow();
      ASSERT_FALSE(wid.empty());
      xdo({"mousemove", "--window", wid, std::to_string(int(b[0].get<float>() + b[2].get<float>() / 2)),
           std::to_string(int(b[1].get<float>() + b[3].get<float>() / 2))});
      xdo({"click", "1"});
      waitFor([&] { return node("tabs")["selected"] == i; }, std::chrono::seconds(5));
    }
    ASSERT_EQ(node("tabs")["selected"], i);
  }

  // Opens the select's list and clicks the option, as a user would.
  void choose(const std::string& name, const std::string& option) {
    const auto options = node(name)["options"];
    const auto at = std::find(options.begin(), options.end(), option);
    ASSERT_NE(at, options.end()) << option;
    const size_t i = size_t(at - options.begin());
    for (int k = 0; k < 4 && node(name)["selected"] != option; ++k) {
      tap(name, [&] { return node(name)["open_options"].size() == options.size(); });
      auto r = node(name)["open_options"][i];
      xdo({"mousemove", "--window", targetWindow(),
           std::to_string(int(r[0].get<float>() + r[2].get<float>() / 2)),
           std::to_string(int(r[1].get<float>() + r[3].get<float>() / 2))});
      xdo({"click", "1"});
      waitFor([&] { return node(name)["selected"] == option; }, std::chrono::seconds(5));
    }
    ASSERT_EQ(node(name)["selected"], option);
  }

  void own(const std::string& selection, const std::string& text) {
    ASSERT_TRUE(testkit::ownSelection(selection, text)) << selection;
  }

  std::optional<toolkit::RgbaImage> screenshot(const std::string& keepAs) {
    std::string path = std::string(TOLVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(path);
    path += "/" + keepAs + ".png";
    auto r = base::runProgram({"import", "-window", targetWindow(), path});
    if (!r || r->exitCode != 0) return std::nullopt;
    auto bytes = base::readFile(path);
    if (!bytes) return std::nullopt;
    return toolkit::decodePNG(*bytes);
  }

  testkit::FakeBin bin_;
  std::unique_ptr<FakeApi> api_ = std::make_unique<FakeApi>();
  app::ShowWindowQueue queue_;
  std::atomic<int32_t> quit_{0};
  DesktopOptions opts_;
};

}  // namespace tolvo::desktop
