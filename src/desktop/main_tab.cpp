/*
 * Builds the main tab's widgets and repaints them from the latest state record in d.uiState.
 * Handlers created in buildMainTab hold only a weak pointer to the Desktop, so a tap or dialog
 * answer after it is gone does nothing. The refresh functions and paintStatus dereference
 * d.mainTab, so the tab must already be built. Power and game-mode taps hand their blocking API
 * call to backgroundAction, and UI changes come back through toUI or a reply handler.
 */
#include "desktop/main_tab.h"

#include "base/clock.h"
#include "base/task.h"
#include "base/text.h"
#include "desktop/deskopt/deskopt.h"
#include "desktop/format.h"
#include "desktop/logo.h"
#include "desktop/theme.h"
#include "desktop/window.h"
#include "toolkit/dialogs.h"

namespace tolvo::desktop {
namespace {

using namespace toolkit;

constexpr const char* kAddFirst = "Сначала добавьте подписку (вкладка «Подписки»).";
constexpr const char* kGrey = "#7A8FA8";
constexpr const char* kGreen = "#34D399";
constexpr const char* kAmber = "#FBBF24";
constexpr const char* kRed = "#FF6B8A";

// Grey, centred text of a given size, used for the account, traffic and node lines.
std::shared_ptr<Text> smallLine(const char* text, float size) {
  auto t = newCanvasText(text, hex(kGrey));
  t->setSize(size);
  t->setAlign(Align::Center);
  return t;
}

template <class... W>
std::vector<WidgetPtr> widgets(W... w) {
  // Converts any mix of widget pointers into the WidgetPtr list that containers take.
  return {WidgetPtr(std::move(w))...};
}

WidgetPtr centred(WidgetPtr w) {
  return std::make_shared<Center>(std::move(w));
}

// The share link whose node the hint and node lines show, or null.
const UiNode* shownNode(const UiState& s) {
  // While running, connected names the node; when the connection is off or connected is blank,
  // selected does. After that the lookup falls back to selected, then to the first node, so a
  // stale key still shows something.
  std::string key = base::trim(s.connected);
  if (key.empty() || !s.running) key = s.selected;
  for (const auto& n : s.nodes)
    if (n.raw == key) return &n;
  for (const auto& n : s.nodes)
    if (n.raw == s.selected) return &n;
  return s.nodes.empty() ? nullptr : &s.nodes.front();
}

void powerAction(Desktop& d, bool disconnect) {
  backgroundAction(d, [disconnect](Desktop& self) {
    // Disconnect sends an empty object. Connect asks for the fastest link without the filter.
    if (disconnect) return self.api->apiCall("/api/disconnect", base::Json::object());
    // The worker's own copy of the desktop keeps it alive until the step has run.
    auto keep = self.shared_from_this();
    // The status line is changed before the blocking connect call, and the change goes through
    // toUI because this step runs on the worker.
    self.toUI([keep] { setStatusText(*keep, "Быстрый ключ…", "warning"); });
    return self.api->apiCall("/api/connect", base::Json{{"filter", false}, {"fastest", true}});
  });
}

void onPowerTapped(Desktop& d) {
  // A tap made while another action is busy is dropped.
  if (d.busy) return;
  const UiState& s = d.uiState;
  // With no subscription there is nothing to connect to, so the user is sent to the Subscriptions
  // tab. A running connection can still be turned off.
  if (!s.running && s.subCount() == 0) {
    showInfo(d, kAddFirst);
    showSubscriptionsTab(d);
    return;
  }
  if (!s.running) return powerAction(d, false);
  // The dialog holds only a weak pointer, and a "no" answer sends nothing.
  if (s.confirm_disconnect) {
    std::weak_ptr<Desktop> weak = d.weak_from_this();
    toolkit::showConfirm(
        "VPN", "Отключить VPN?",
        [weak](bool yes) {
          if (auto self = weak.lock(); self && yes) powerAction(*self, true);
        },
        *d.window);
    return;
  }
  powerAction(d, true);
}

void onGamesTapped(Desktop& d) {
  if (d.busy) return;
  if (d.uiState.subCount() == 0) {
    showInfo(d, kAddFirst);
    showSubscriptionsTab(d);
    return;
  }
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  // The status text changes only when backgroundAction accepts the action. The reply handler shows
  // the notice that gamesNotice builds from the reply's members.
  if (backgroundAction(
          d, [](Desktop& self) { return self.api->apiCall("/api/games", base::Json::object()); },
          [weak](const base::Json& members) {
            if (auto self = weak.lock()) showInfo(*self, gamesNotice(members));
          }))
    setStatusText(d, "Игровой Режим · фильтр без обрыва…", "warning");
}

}  // namespace

std::string gamesNotice(const base::Json& m) {
  auto text = [&](const char* key) -> std::string {
    // A missing key or one that is not a string reads as empty text.
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? base::trim(it->get<std::string>()) : std::string();
  };
  std::string out = text("status");
  // Example: {"filter_error": a 100-byte text, "reconnected": true} with no status gives this
  // default, then " · фильтр: " with the error cut to 80 and an ellipsis, then " ·
  // переподключено".
  if (out.empty()) out = "Игровой Режим: весь трафик + быстрый ключ";
  if (std::string fe = text("filter_error"); !fe.empty()) {
    // Cut on a character boundary, so the notice never ends in half a letter.
    if (fe.size() > 80) fe = base::utf8Prefix(fe, 80) + "…";
    out += " · фильтр: " + fe;
  }
  // Only a boolean true adds the reconnected mark; the string "true" does not.
  if (auto it = m.find("reconnected"); it != m.end() && it->is_boolean() && it->get<bool>())
    out += " · переподключено";
  return out;
}

std::shared_ptr<Text> sectionTitle(std::string text) {
  auto t = newCanvasText(std::move(text), hex("#04CDFF"));
  t->setStyle(TextStyle::Bold);
  t->setSize(14);
  return t;
}

std::shared_ptr<MainTab> buildMainTab(Desktop& d) {
  auto t = std::make_shared<MainTab>();
  std::weak_ptr<Desktop> weak = d.weak_from_this();

  // The first choice is set before the handler exists, so building the tab sends nothing.
  t->routing = std::make_shared<Select>(std::vector<std::string>{kRouteAll, kRouteBypass}, nullptr);
  t->routing->setSelected(kRouteAll);
  t->routing->setOnChanged([weak](const std::string& choice) {
    if (auto self = weak.lock()) onRoutingChanged(*self, choice);
  });
  t->routing->setName("main-routing");

  t->statusBox = std::make_shared<Rectangle>(hex("#001028"));
  t->statusBox->setStroke(hex("#04CDFF/59"), 1);
  t->statusBox->setRadius(12);
  t->statusBox->setMinSize({1, 40});
  t->statusBox->setName("status-box");
  t->statusDot = std::make_shared<Circle>(hex(kGrey));
  t->statusDot->setMinSize({10, 10});
  t->statusDot->setName("status-dot");
  // Starts as the disconnected text; paintStatus replaces the segment on each repaint.
  t->statusText = std::make_shared<RichText>(
      std::vector<Segment>{{"Отключено", TextStyle::Bold, "helperText", "placeholder"}});
  t->statusText->setWrap(true);
  t->statusText->setName("status-text");
  auto dotSquare = std::make_shared<Rectangle>();
  dotSquare->setMinSize({12, 12});
  // The 12 x 12 square fixes the slot's size, and the 10 x 10 dot is centred within it.
  auto dot = std::make_shared<Stack>(widgets(dotSquare, centred(t->statusDot)));
  auto statusRow = std::make_shared<Border>(nullptr, nullptr, dot, nullptr, widgets(t->statusText));
  auto status = std::make_shared<Stack>(widgets(t->statusBox, std::make_shared<Padded>(statusRow)));

  t->hint = newLabel("Добавьте подписку из бота");
  t->hint->setAlign(Align::Center);
  t->hint->setWrap(true);
  t->hint->setName("hint");

  t->plan = smallLine("Тариф: —", 13);
  t->plan->setName("account-plan");
  t->expiry = smallLine("Срок: —", 13);
  t->expiry->setName("account-expiry");
  t->devices = smallLine("Устройства: —", 13);
  t->devices->setName("account-devices");
  t->accountTraffic = smallLine("Трафик: —", 13);
  t->accountTraffic->setName("account-traffic");
  t->quota = std::make_shared<ProgressBar>();
  // The range of 0 to 1 matches the quota_pct / 100 set in refreshMainTab. The bar stays hidden
  // until a record with subscriptions arrives.
  t->quota->setRange(0, 1);
  t->quota->hide();
  t->quota->setName("quota");
  auto account = newVBox(widgets(centred(t->plan), centred(t->expiry), centred(t->devices),
                                 centred(t->accountTraffic), std::make_shared<Padded>(t->quota)));

  auto powerSquare = std::make_shared<Rectangle>();
  powerSquare->setMinSize({88, 88});
  t->powerCircle = std::make_shared<Circle>(hex("#04CDFF/18"));
  t->powerCircle->setMinSize({88, 88});
  t->powerCircle->setName("power-circle");
  // The round crop is built on first use and cached by roundLogoPNG.
  auto powerImg = std::make_shared<Image>(Resource{"tolvo-power", roundLogoPNG()});
  powerImg->setMinSize({64, 64});
  t->power = std::make_shared<Button>("ВКЛ", [weak] {
    if (auto self = weak.lock()) onPowerTapped(*self);
  });
  t->power->setImportance(Importance::High);
  t->power->setName("power");
  auto powerStack = std::make_shared<Stack>(widgets(powerSquare, centred(t->powerCircle), centred(powerImg)));
  auto powerArea = centred(newVBox(widgets(powerStack, centred(t->power))));

  t->traffic = smallLine("VPN выкл · весь трафик", 12);
  t->traffic->setName("traffic");
  t->node = smallLine("Ключ не выбран · пинг ещё нет", 12);
  t->node->setName("node");
  t->games = std::make_shared<Button>("Игровой Режим", [weak] {
    if (auto self = weak.lock()) onGamesTapped(*self);
  });
  t->games->setName("games");
  t->clipboardSlot = newVBox();
  auto separator = std::make_shared<Separator>();
  separator->setName("main-separator");

  // Top-to-bottom order of the tab. clipboardSlot stays empty until the clipboard card is placed
  // in it.
  auto box = newVBox(widgets(sectionTitle("Вне VPN"), t->routing, separator, t->clipboardSlot, status,
                             t->hint, account, powerArea, centred(t->traffic), centred(t->node),
                             std::make_shared<Separator>(), t->games));
  t->root = std::make_shared<VScroll>(box);
  return t;
}

// Widgets redraw themselves when a value really changes, so repainting the same look draws nothing.
void setStatusText(Desktop& d, const std::string& text, const std::string& colorName) {
  // A null mainTab makes this a no-op, so callers such as powerAction's step need not check it.
  if (!d.mainTab) return;
  d.mainTab->statusText->setSegments({{text, TextStyle::Bold, "helperText", colorName}});
}

void paintStatus(Desktop& d) {
  MainTab& t = *d.mainTab;
  const UiState& s = d.uiState;
  std::string text = s.status;
  // Drops a leading dot marker and its blank: U+25CF is three bytes in UTF-8, and the blank makes
  // four.
  if (text.starts_with("\u25CF ")) text = text.substr(4);
  text = base::trim(text);
  if (text.empty()) text = s.running ? "Подключено" : "Отключено";

  struct Row {
    const char *dot, *color, *fill, *stroke, *circle;
  };
  static const Row kConnectedEven{"#34D399", "primary", "#002A38", "#04CDFF/AA", "#04CDFF/44"};
  static const Row kConnectedOdd{"#34D399/B3", "foreground", "#001A30", "#60FCFE/66", "#34D399/33"};
  static const Row kProgress{"#FBBF24", "warning", "#281A08", "#FBBF24/88", "#FBBF24/28"};
  static const Row kFailed{"#FF6B8A", "error", "#280818", "#FF6B8A/88", "#FF6B8A/28"};
  static const Row kIdle{"#7A8FA8", "placeholder", "#001028", "#04CDFF/40", "#04CDFF/18"};
  const Row* row = &kIdle;
  // The class comes from the cleaned text. While connected, the look switches every 800 ms between
  // two rows, so successive repaints alternate; the other classes keep a single look.
  switch (deskopt::ClassifyStatus(s.running, text)) {
    case deskopt::kStatusConnected:
      row = (base::systemClock().unixMs() / 800) % 2 == 0 ? &kConnectedEven : &kConnectedOdd;
      break;
    case deskopt::kStatusInProgress:
      row = &kProgress;
      break;
    case deskopt::kStatusFailed:
      row = &kFailed;
      break;
    default:
      break;
  }
  t.statusDot->setFill(hex(row->dot));
  setStatusText(d, text, row->color);
  t.statusBox->setFill(hex(row->fill));
  t.statusBox->setStroke(hex(row->stroke), 1);
  t.powerCircle->setFill(hex(row->circle));
}

void refreshMainTab(Desktop& d) {
  MainTab& t = *d.mainTab;
  const UiState& s = d.uiState;
  const bool hasSubs = s.subCount() > 0;

  // While running, the button becomes the off action with Danger importance.
  t.power->setText(s.running ? "ВЫКЛ" : "ВКЛ");
  t.power->setImportance(s.running ? Importance::Danger : Importance::High);

  if (const UiNode* n = shownNode(s)) {
    // The display name is the node's name, else its host, else "VPN".
    std::string name = !n->name.empty() ? n->name : !n->host.empty() ? n->host : "VPN";
    if (s.running) {
      std::vector<std::string> parts{name};
      if (std::string u = base::trim(s.underlay); !u.empty()) parts.push_back(u);
      parts.push_back(formatSessionTimer(s.connected_at_ms));
      t.hint->setText(base::join(parts, " · "));
    } else {
      t.hint->setText(name + " · нажмите Вкл или быстрый сервер");
    }
    t.node->setText(name + " · " + latencyText(s, n->raw));
    t.node->setColor(latencyColor(latencyClass(s, n->raw)));
  } else {
    t.hint->setText(hasSubs ? "Выберите сервер и нажмите Вкл" : "Добавьте подписку из Telegram-бота");
    t.node->setText("Ключ не выбран · пинг ещё нет");
    t.node->setColor(hex(kGrey));
  }

  std::string plan = base::trim(s.account_plan);
  if (plan.empty()) plan = hasSubs ? "Тариф: загрузка…" : "Тариф: —";
  std::string expiry = base::trim(s.account_expiry);
  if (expiry.empty()) expiry = "Срок: —";
  std::string devices = base::trim(s.account_devices);
  if (devices.empty()) devices = "Устройства: —";
  std::string traffic = base::trim(s.account_traffic);
  if (traffic.empty()) traffic = "Трафик: —";
  t.plan->setText(plan);
  t.expiry->setText(expiry);
  t.devices->setText(devices);
  t.accountTraffic->setText(traffic);

  // Admins and records without an expiry (expire_at below 1) get -1. ClassifyAccount then gives
  // None, unless the account is disabled or blocked.
  const int64_t days = s.account_admin || s.expire_at < 1 ? -1 : s.days_left;
  const char* classColor = kGrey;
  switch (deskopt::ClassifyAccount(days, s.account_enabled, s.block_reason)) {
    case deskopt::kAccountFine:
      classColor = kGreen;
      break;
    case deskopt::kAccountSoon:
      classColor = kAmber;
      break;
    case deskopt::kAccountUrgent:
      classColor = kRed;
      break;
    default:
      break;
  }
  if (hasSubs) {
    t.plan->setColor(hex(kGreen));
    // Expiry turns red for 1 to 3 days on an enabled account. This overrides the Soon class that
    // ClassifyAccount gives to exactly 3 days.
    t.expiry->setColor(hex(days >= 1 && days <= 3 && s.account_enabled ? kRed : classColor));
    t.devices->setColor(hex(kGreen));
    t.accountTraffic->setColor(
        hex(base::toLower(traffic).find("закончился") != std::string::npos ? kRed : kGreen));
  } else {
    for (auto* line : {&t.plan, &t.expiry, &t.devices, &t.accountTraffic}) (*line)->setColor(hex(kGrey));
  }
  // A quota_pct of 0 still shows an empty bar; only a negative value hides it.
  if (hasSubs && s.quota_pct >= 0) {
    t.quota->setValue(double(s.quota_pct) / 100.0);
    t.quota->show();
  } else {
    t.quota->hide();
  }

  if (s.running) {
    t.traffic->setText("↑ " + humanBytes(s.session_up) + " · ↓ " + humanBytes(s.session_down));
    t.traffic->setColor(hex("#04CDFF"));
  } else {
    // When VPN is off, the line tells proxy mode (browser only) apart from no connection.
    t.traffic->setText(s.mode == "proxy" ? "VPN выкл · только браузер" : "Нет активного соединения");
    t.traffic->setColor(hex(kGrey));
  }
}

void refreshMainRouting(Desktop& d) {
  // setSelected is called only on a real change. The caller sets suppress, so onRoutingChanged
  // does not post the value back.
  const std::string want = d.uiState.routing_profile == "bypass-ru" ? kRouteBypass : kRouteAll;
  if (d.mainTab->routing->selected() != want) d.mainTab->routing->setSelected(want);
}

void onRoutingChanged(Desktop& d, const std::string& choice) {
  // While suppress is set during refreshes, programmatic changes are dropped, so only the user's
  // choices are posted.
  if (d.suppress) return;
  // A label with any bypass word gives "bypass-ru"; any other label gives "proxy-all".
  postOptions(d, base::Json{{"routing_profile", deskopt::RouteFromOption(choice)}});
}

}  // namespace tolvo::desktop
