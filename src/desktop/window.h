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
#include "desktop/client.h"
#include "toolkit/app.h"
#include "toolkit/layout.h"
#include "toolkit/theme.h"

namespace tolvo::desktop {

struct MainTab;

struct DesktopOptions {
  ApiClientOptions client;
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
  UiState uiState;
  float capW = 0, capH = 0;
  bool busy = false;
  bool suppress = false;
  std::shared_ptr<MainTab> mainTab;
  // Filled by the clipboard card once it exists; empty until then.
  std::function<void()> checkClipboardCard;
  std::string treePath;
  uint64_t refreshes = 0;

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

// The common road of every control that sends requests. Does nothing while busy (false);
// otherwise sets busy and runs work on a worker task, fetches the state, and hands the completion
// to the UI thread: busy cleared, refreshUI, then onError (default showError) for a failed
// request, else onSuccess with the reply's members.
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
