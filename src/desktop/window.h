// The window shell: the one window, its header and tabs, the shared flags and helpers of every
// tab, and the state loop that polls the control API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/lifecycle.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "desktop/client.h"
#include "toolkit/app.h"
#include "toolkit/layout.h"
#include "toolkit/theme.h"

namespace tolvo::desktop {

struct MainTab;
struct ServersTab;
struct SubsTab;
struct SettingsTab;

struct DesktopOptions {
  ApiClientOptions client;
  // The application folder and the core's installer, for the TUN-rights button: the one thing the
  // window does itself instead of asking the control API.
  std::string appDir;
  std::function<base::Status(const std::string& appDir)> ensureCore;
  // The process-wide queue and flag unless a test gives its own.
  app::ShowWindowQueue* showQueue = nullptr;
  std::atomic<int32_t>* quit = nullptr;
  // Set: the widget tree is written there after every refresh of the state loop and every hide
  // or show, for tests that drive the client process from outside. Defaults to TOLVO_UI_TREE.
  std::string treePath;
};

// The window record shared by every handler; widgets, the copy and the flags belong to the UI
// thread.
struct Desktop : std::enable_shared_from_this<Desktop> {
  toolkit::App* app = nullptr;
  toolkit::Window* window = nullptr;
  std::shared_ptr<toolkit::Tabs> tabs;
  std::unique_ptr<ApiClient> api;
  DesktopOptions opts;
  UiState uiState;
  float capW = 0, capH = 0;
  bool busy = false;
  bool suppress = false;
  std::shared_ptr<MainTab> mainTab;
  std::shared_ptr<ServersTab> serversTab;
  std::shared_ptr<SubsTab> subsTab;
  std::shared_ptr<SettingsTab> settingsTab;
  std::string treePath;
  uint64_t refreshes = 0;
  // The copy's `running` for the state loop's pulse tick, which may not read the copy itself.
  std::atomic<bool> running{false};
  // Fired when the toolkit's run has ended: long waits of workers end with it.
  base::OneShot closed;

  // Hands fn to the UI thread while the toolkit runs; dropped once it has ended.
  void toUI(std::function<void()> fn);
  void closeUI();

 private:
  std::mutex uiMu_;
  bool uiOpen_ = true;
};

// Builds the window and runs the toolkit on this thread until the state loop quits it.
base::Status runDesktopUI(std::string base, std::string token, DesktopOptions opts = {});

// UI thread only.
void setBusy(Desktop& d, bool on);
void showInfo(Desktop& d, const std::string& text);
void showError(Desktop& d, const base::Error& err);
void showSubscriptionsTab(Desktop& d);
void postOptions(Desktop& d, base::Json members);
void refreshUI(Desktop& d);
void runClipboardCheck(Desktop& d);

// The common road of every control that sends requests: busy set, work and a state fetch on a
// worker task, then on the UI thread busy cleared, the clean-up, refreshUI, and onError (default
// showError) for a failed request or else onSuccess with the reply's members.
struct Action {
  std::function<ApiReply(Desktop&)> work;
  std::function<void(const base::Json&)> onSuccess;
  std::function<void(const base::Error&)> onError;
  // Runs right after busy is cleared, before the refresh, with whether the work succeeded.
  std::function<void(bool ok)> cleanup;
  // Off for the few actions that start without testing busy.
  bool testBusy = true;
  // Off where the work polls the state itself.
  bool fetchAfter = true;
};
// False when busy kept it from starting.
bool backgroundAction(Desktop& d, Action a);
bool backgroundAction(Desktop& d, std::function<ApiReply(Desktop&)> work,
                      std::function<void(const base::Json&)> onSuccess = {},
                      std::function<void(const base::Error&)> onError = {});

enum class LatencyClass { None, Good, Slow, Bad };
std::string latencyText(const UiState& s, const std::string& link);
LatencyClass latencyClass(const UiState& s, const std::string& link);
toolkit::Color latencyColor(LatencyClass c);

inline constexpr const char* kWindowTitle = "TOLVO-VPN";
inline constexpr const char* kClosedText = "Окно закрыто — клиент в трее.\nКлик по иконке откроет снова.";

}  // namespace tolvo::desktop
