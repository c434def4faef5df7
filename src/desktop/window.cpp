/*
 * Builds the desktop window and keeps it in step with the background client. runDesktopUI makes
 * the app, tabs and header, then runs stateLoop on a jthread that fetches state, posts refreshes
 * to the UI thread through toUI, and raises the window on show signals. Background work goes
 * through backgroundAction, which sets busy, runs work on a task and hands the reply back on the
 * UI thread. suppress keeps refresh-driven widget updates from posting options back. On exit, UI
 * posting is closed before the loop is stopped and the widgets are torn down.
 */
#include "desktop/window.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/task.h"
#include "desktop/geometry.h"
#include "desktop/logo.h"
#include "desktop/main_tab.h"
#include "desktop/servers_tab.h"
#include "desktop/settings_tab.h"
#include "desktop/subs_tab.h"
#include "desktop/theme.h"
#include "host/notify.h"
#include "toolkit/dialogs.h"
#include "toolkit/widgets.h"

namespace tolvo::desktop {
namespace {

using namespace toolkit;

std::shared_ptr<Text> headerWord(const char* text, const char* color) {
  auto t = newCanvasText(text, hex(color));
  t->setStyle(TextStyle::Bold);
  t->setSize(16);
  return t;
}

WidgetPtr buildHeader(Desktop& d) {
  auto band = std::make_shared<Rectangle>(hex("#000010"));
  band->setMinSize({1, 44});
  auto img = std::make_shared<Image>(Resource{"tolvo-hdr", roundLogoPNG()});
  img->setMinSize({28, 28});
  auto brand = newHBox({img, headerWord("TOLVO", "#F4F7FB"), headerWord("_vpn", "#04CDFF")});
  // A weak pointer, so the button does not keep the Desktop alive after the window is torn down.
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  auto plus = std::make_shared<Button>("+", [weak] {
    if (auto self = weak.lock()) {
      showSubscriptionsTab(*self);
      runClipboardCheck(*self);
    }
  });
  plus->setImportance(Importance::High);
  plus->setName("header-add");
  auto row = std::make_shared<Border>(nullptr, nullptr, brand, plus,
                                      std::vector<WidgetPtr>{std::make_shared<Spacer>()});
  auto line = std::make_shared<Rectangle>(hex("#04CDFF/55"));
  line->setMinSize({1, 1});
  // The band is stacked under the padded row, so the row draws over a fixed 44-unit-high
  // background.
  return newVBox(
      {std::make_shared<Stack>(std::vector<WidgetPtr>{band, std::make_shared<Padded>(row)}), line});
}

// Suppress is cleared on every way out of a refresh.
struct SuppressScope {
  // Holds a reference, so the Desktop must outlive the scope.
  Desktop& d;
  ~SuppressScope() { d.suppress = false; }
};

}  // namespace

// After closeUI, or without an app, fn is dropped without running; the mutex keeps this check and
// closeUI from interleaving.
void Desktop::toUI(std::function<void()> fn) {
  std::lock_guard lock(uiMu_);
  if (uiOpen_ && app) app->runOnUI(std::move(fn));
}

void Desktop::closeUI() {
  std::lock_guard lock(uiMu_);
  uiOpen_ = false;
}

// The power button follows busy only once the main tab and its button exist.
void setBusy(Desktop& d, bool on) {
  d.busy = on;
  if (d.mainTab && d.mainTab->power) {
    if (on)
      d.mainTab->power->disable();
    else
      d.mainTab->power->enable();
  }
}

void showInfo(Desktop& d, const std::string& text) {
  toolkit::showInformation(kWindowTitle, text, *d.window);
}

void showError(Desktop& d, const base::Error& err) {
  toolkit::showError(err, *d.window);
}

void showSubscriptionsTab(Desktop& d) {
  // Index 2 is the third tab added in runDesktopUI.
  if (d.tabs) d.tabs->select(2);
}

void runClipboardCheck(Desktop& d) {
  if (d.subsTab) checkClipboardCard(d);
}

bool backgroundAction(Desktop& d, Action a) {
  // Only actions that set testBusy are refused while another action runs; the others start anyway
  // and set busy again.
  if (a.testBusy && d.busy) return false;
  setBusy(d, true);
  auto self = d.shared_from_this();
  base::startTask([self, a = std::move(a)] {
    // work runs off the UI thread and must not touch widgets.
    ApiReply reply = a.work(*self);
    // A failed fetch keeps the last state on screen; the state loop fetches again soon.
    if (a.fetchAfter) (void)self->api->fetchState();
    // Copies of the action and the reply travel to the UI thread, where busy is cleared, cleanup
    // runs with the success flag, and the refresh happens before the error or success handler.
    self->toUI([self, a, reply = std::move(reply)] {
      setBusy(*self, false);
      if (a.cleanup) a.cleanup(!reply.error);
      refreshUI(*self);
      if (reply.error) {
        if (a.onError)
          a.onError(*reply.error);
        else
          showError(*self, *reply.error);
      } else if (a.onSuccess) {
        // A reply without members hands onSuccess an empty JSON object.
        a.onSuccess(reply.members.value_or(base::Json::object()));
      }
    });
  });
  return true;
}

bool backgroundAction(Desktop& d, std::function<ApiReply(Desktop&)> work,
                      std::function<void(const base::Json&)> onSuccess,
                      std::function<void(const base::Error&)> onError) {
  return backgroundAction(
      d, Action{.work = std::move(work), .onSuccess = std::move(onSuccess), .onError = std::move(onError)});
}

void postOptions(Desktop& d, base::Json members) {
  // Skipped while a refresh is writing settings widgets (suppress) and while any action is
  // running, so refreshes never echo options back to the API.
  if (d.suppress || d.busy) return;
  backgroundAction(d, [members = std::move(members)](Desktop& self) {
    return self.api->apiCall("/api/options", members);
  });
}

std::string latencyText(const UiState& s, const std::string& link) {
  auto it = s.latency_ms.find(link);
  // A link with no entry yet reads as not measured; a negative value marks a failed measurement.
  if (it == s.latency_ms.end()) return "ещё нет";
  if (it->second < 0) return "ошибка";
  return std::to_string(it->second) + " мс";
}

LatencyClass latencyClass(const UiState& s, const std::string& link) {
  auto it = s.latency_ms.find(link);
  if (it == s.latency_ms.end()) return LatencyClass::None;
  // Bounds: 119 ms is Good, 120 ms Slow, 250 ms and above Bad, as is any failure.
  if (it->second < 0 || it->second >= 250) return LatencyClass::Bad;
  if (it->second < 120) return LatencyClass::Good;
  return LatencyClass::Slow;
}

toolkit::Color latencyColor(LatencyClass c) {
  switch (c) {
    case LatencyClass::Good:
      return hex("#34D399");
    case LatencyClass::Slow:
      return hex("#FBBF24");
    case LatencyClass::Bad:
      return hex("#FF6B8A");
    case LatencyClass::None:
      break;
  }
  return hex("#7A8FA8");
}

void refreshUI(Desktop& d) {
  SuppressScope scope{d};
  // The counter goes into the tree dump, so tests can tell one refresh from the next.
  ++d.refreshes;
  d.running = d.uiState.running;
  if (d.mainTab) {
    paintStatus(d);
    refreshMainTab(d);
  }
  if (d.serversTab) refreshServersTab(d);
  if (d.subsTab) refreshSubsList(d);
  // Set only around the settings and routing refresh; the scope clears it on return.
  d.suppress = true;
  if (d.settingsTab)
    refreshSettingsTab(d);
  else if (d.mainTab)
    refreshMainRouting(d);
  // Re-applies the growth caps taken from applyWindowGeometry after content may have changed size.
  if (d.window) clampWindowGrowth(d.window, d.capW, d.capH);
}

namespace {

void writeTree(Desktop& d) {
  // Does nothing unless a tree path was given and the app still exists.
  if (d.treePath.empty() || !d.app) return;
  base::Json j = d.app->dumpTree();
  j["refreshes"] = d.refreshes;
  // The tree is written for tests that read it; a missed write shows at the next refresh.
  (void)base::writeFileAtomic(d.treePath, j.dump() + "\n", 0600);
}

// Polls the state every 2 s, pulses the connected status every 800 ms, raises the window on a
// show signal and quits the toolkit once the quit flag is set.
void stateLoop(std::shared_ptr<Desktop> d, app::ShowWindowQueue& queue, std::atomic<int32_t>& quit,
               std::stop_token stop) {
  // Short tickers of real time (see base::Deadline): a suspend delays them by less than a period.
  using Clock = std::chrono::steady_clock;
  // A failed first fetch is retried by the loop below.
  (void)d->api->fetchState();
  // Window geometry, the first refresh and the first tree dump run on the UI thread after the
  // initial fetch.
  d->toUI([d] {
    auto caps = applyWindowGeometry(*d->window);
    d->capW = caps.first;
    d->capH = caps.second;
    refreshUI(*d);
    runClipboardCheck(*d);
    writeTree(*d);
  });
  const auto pulse = std::chrono::milliseconds(800), poll = std::chrono::milliseconds(2000);
  auto nextPulse = Clock::now() + pulse, nextPoll = Clock::now() + poll;
  while (!stop.stop_requested()) {
    auto wake = std::min(nextPulse, nextPoll);
    // A deadline already past gives a negative wait, which is raised to 0 so receive returns at
    // once.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    // A true result is a show signal; the quit flag is checked first, because a quit request also
    // arrives through this queue.
    if (queue.receive(std::max<int64_t>(wait, 0))) {
      if (quit.load() != 0) break;
      d->toUI([d] {
        d->window->show();
        d->window->requestFocus();
        clampWindowGrowth(d->window, d->capW, d->capH);
        runClipboardCheck(*d);
        writeTree(*d);
      });
      continue;
    }
    const auto now = Clock::now();
    if (now >= nextPulse) {
      while (nextPulse <= now) nextPulse += pulse;
      // Only a connected status pulses; an idle window is not woken for nothing.
      if (quit.load() == 0 && d->running.load())
        d->toUI([d] {
          if (d->uiState.running) paintStatus(*d);
        });
    }
    if (now >= nextPoll) {
      while (nextPoll <= now) nextPoll += poll;
      if (quit.load() != 0) break;
      // Only a successful fetch triggers a refresh; a failed one leaves the screen as it was until
      // the next poll.
      if (d->api->fetchState())
        d->toUI([d] {
          refreshUI(*d);
          runClipboardCheck(*d);
          writeTree(*d);
        });
    }
  }
  // A loop that ended on the quit flag asks the app to quit; one ended by stop is already shutting
  // down.
  if (!stop.stop_requested()) d->toUI([d] { d->app->quit(); });
}

}  // namespace

base::Status runDesktopUI(std::string base, std::string token, DesktopOptions opts) {
  auto created = App::create("ru.tolvo.vpn", newTolvoTheme());
  if (!created) return created.error();
  std::unique_ptr<App> app = std::move(*created);
  const Resource icon{"tolvo-logo-round", roundLogoPNG()};
  app->setIcon(icon);
  Window& win = app->newWindow(kWindowTitle);
  win.setIcon(icon);

  auto d = std::make_shared<Desktop>();
  d->app = app.get();
  d->window = &win;
  d->opts = opts;
  d->treePath = opts.treePath;
  // The environment variable is used only when the options gave no tree path.
  if (const char* p = std::getenv("TOLVO_UI_TREE"); d->treePath.empty() && p) d->treePath = p;
  auto caps = applyWindowGeometry(win);
  d->capW = caps.first;
  d->capH = caps.second;
  std::weak_ptr<Desktop> weak = d;
  d->api =
      std::make_unique<ApiClient>(std::move(base), std::move(token), opts.client, [weak](const UiState& s) {
        // The API client's callback may come on another thread; the state is copied and assigned
        // on the UI thread.
        if (auto self = weak.lock()) self->toUI([self, s] { self->uiState = s; });
      });

  d->mainTab = buildMainTab(*d);
  d->serversTab = buildServersTab(*d);
  d->subsTab = buildSubsTab(*d);
  d->settingsTab = buildSettingsTab(*d);
  d->tabs = std::make_shared<Tabs>();
  d->tabs->setName("tabs");
  d->tabs->addTab("Главная", d->mainTab->root);
  d->tabs->addTab("Серверы", d->serversTab->root);
  d->tabs->addTab("Подписки", d->subsTab->root);
  d->tabs->addTab("Настройки", d->settingsTab->root);
  // Switching tabs re-checks the clipboard so the card stays current.
  d->tabs->setOnChanged([weak](int) {
    if (auto self = weak.lock()) runClipboardCheck(*self);
  });
  win.setContent(
      std::make_shared<Border>(buildHeader(*d), nullptr, nullptr, nullptr, std::vector<WidgetPtr>{d->tabs}));
  win.setFixedSize(false);

  // Closing never ends the client: the window hides first, the alert goes out from a worker.
  win.setCloseIntercept([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Hiding happens before the tree dump, so the dump records the hidden window.
    self->window->hide();
    writeTree(*self);
    base::startTask([] { host::alertNative(kWindowTitle, kClosedText); });
  });

  // Options may supply their own queue and quit flag; otherwise the process-wide ones are used.
  app::ShowWindowQueue& queue = opts.showQueue ? *opts.showQueue : app::showWindowQueue();
  std::atomic<int32_t>& quit = opts.quit ? *opts.quit : app::quitFlag();
  std::jthread loop([d, &queue, &quit](std::stop_token stop) { stateLoop(d, queue, quit, stop); });

  win.show();
  app->run();

  // Posting is closed before the loop stops, so anything it sends after run returns is dropped
  // instead of reaching a finished app.
  d->closeUI();
  d->closed.fire();
  loop.request_stop();
  loop.join();
  // Widgets holding textures go while the window's GL context still exists.
  win.setContent(nullptr);
  d->mainTab.reset();
  d->serversTab.reset();
  d->subsTab.reset();
  d->settingsTab.reset();
  d->tabs.reset();
  // Raw pointers are cleared because the app and window go away when this function returns.
  d->window = nullptr;
  d->app = nullptr;
  return {};
}

}  // namespace tolvo::desktop
