/*
 * Builds the settings tab and writes the desktop's UiState copy back into it. buildSettingsTab
 * wraps every handler so that it runs only while the desktop lives, and it registers the option
 * boxes from three tables in SettingsTab::options by member name. refreshSettingsTab sets each
 * widget from the state while the caller holds suppress, so the handlers that check suppress post
 * nothing during those writes. User changes go out through postOptions or background API calls.
 * Longer work, such as the TUN rights, the update poll and quitting, runs off the UI thread.
 */
#include "desktop/settings_tab.h"

#include "base/text.h"
#include "desktop/deskopt/deskopt.h"
#include "desktop/main_tab.h"
#include "desktop/window.h"
#include "host/tun_caps.h"
#include "toolkit/dialogs.h"

namespace tolvo::desktop {
namespace {

using namespace toolkit;

constexpr const char* kModeTun = "весь трафик (TUN)";
constexpr const char* kModeProxy = "только браузер";
// These two member names are what onProtocolChanged and the box builder compare against to tell
// the protocol boxes from the rest.
constexpr const char* kUdp = "allow_udp";
constexpr const char* kTcp = "allow_tcp";

// The member is the key used both in the JSON posted on a change and by member() to read the state
// flag.
struct OptionBox {
  const char* label;
  const char* member;
};
// Table order is the order in which the boxes appear in the tab and in SettingsTab::options.
const OptionBox kAutomation[] = {{"Автоподключение", "auto_connect"},
                                 {"С системой", "auto_start"},
                                 {"ВКЛ: самый быстрый из рабочих", "prefer_fastest"},
                                 {"Смена сервера при обрыве", "auto_failover"},
                                 {"Обновлять ключ при VPN", "auto_refresh"},
                                 {"Автообновление приложения", "auto_update"}};
const OptionBox kProtocols[] = {{"UDP · Hy2 / AmneziaWG (приоритет)", kUdp}, {"TCP · VLESS", kTcp}};
const OptionBox kExtra[] = {{"TLS fragment (CDN)", "tls_fragment"},
                            {"Подтверждать отключение", "confirm_disconnect"}};

// Every name not matched above falls through to confirm_disconnect, so an option added to a table
// without its own line here would show that flag.
bool member(const UiState& s, const std::string& name) {
  if (name == "auto_connect") return s.auto_connect;
  if (name == "auto_start") return s.auto_start;
  if (name == "prefer_fastest") return s.prefer_fastest;
  if (name == "auto_failover") return s.auto_failover;
  if (name == "auto_refresh") return s.auto_refresh;
  if (name == "auto_update") return s.auto_update;
  if (name == "allow_udp") return s.allow_udp;
  if (name == "allow_tcp") return s.allow_tcp;
  if (name == "tls_fragment") return s.tls_fragment;
  return s.confirm_disconnect;
}

// A linear search over the registered boxes; it returns null when the name was never registered.
std::shared_ptr<Check> boxOf(SettingsTab& t, const std::string& name) {
  for (auto& [m, c] : t.options)
    if (m == name) return c;
  return nullptr;
}

// The protocol boxes: one of UDP and TCP stays ticked.
void onProtocolChanged(Desktop& d, const std::string& name, bool on) {
  // Skips changes made while suppress is set, such as writes from a refresh and the re-tick below.
  if (d.suppress) return;
  auto other = boxOf(*d.settingsTab, name == kUdp ? kTcp : kUdp);
  // Ticking always posts; unticking posts only while the other protocol box is still ticked.
  if (on || (other && other->checked())) return postOptions(d, base::Json{{name, on}});
  // Otherwise this was the last ticked protocol, so it is ticked again under suppress and nothing
  // is posted. For example, with UDP on and TCP off, unticking UDP finds the other box unchecked,
  // puts UDP back on and shows the message.
  d.suppress = true;
  boxOf(*d.settingsTab, name)->setChecked(true);
  d.suppress = false;
  showInfo(d, "Нужен хотя бы один протокол: UDP или TCP");
}

void onProxyChanged(Desktop& d, bool on) {
  // Dropped during a refresh or while another action runs; the box then shows the user's click
  // until refreshSettingsTab resets it from s.sysproxy.
  if (d.suppress || d.busy) return;
  backgroundAction(d, [on](Desktop& self) {
    return self.api->apiCall("/api/proxy", base::Json{{"enabled", on}});
  });
}

// The rights are prepared off the UI thread; success carries the returned status text, which is
// shown only when it is not empty.
void grantTunRights(Desktop& d) {
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  backgroundAction(d, Action{.work =
                                 [](Desktop& self) {
                                   auto r = host::prepareTunAtStartup(self.opts.appDir, self.opts.ensureCore);
                                   // A failure is returned as the reply's error instead of a
                                   // status.
                                   if (!r) return ApiReply{std::nullopt, r.error()};
                                   return ApiReply{base::Json{{"status", *r}}, std::nullopt};
                                 },
                             .onSuccess =
                                 [weak](const base::Json& m) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   if (std::string text = m.value("status", ""); !text.empty())
                                     showInfo(*self, text);
                                 }});
}

// Sends the update request and follows its progress on the status line. Only records the poll
// fetched itself count: a stop word left on the line by an earlier check neither ends the poll
// nor becomes its outcome.
void runUpdateCheck(Desktop& d) {
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  backgroundAction(
      d, Action{.work =
                    [](Desktop& self) {
                      ApiReply r = self.api->apiCall("/api/update", base::Json{{"allow_metered", false}});
                      // Starts empty and keeps the last non-empty status this poll fetched, so a
                      // poll that sees only blank lines ends with the generic completion text.
                      std::string remembered;
                      // At most 60 rounds, each after closed.waitFor(500); closing the desktop
                      // ends the poll at once.
                      for (int i = 0; i < 60; ++i) {
                        if (self.closed.waitFor(500)) break;
                        auto st = self.api->fetchState();
                        // A failed state fetch skips the round but still counts towards the 60.
                        if (!st) continue;
                        const std::string status = base::trim(st->status);
                        if (!status.empty()) remembered = status;
                        // Checked after the line is remembered, so the stop line itself becomes
                        // the outcome.
                        if (isUpdateStopStatus(status)) break;
                      }
                      // The poll runs whether or not the request failed, and an error from the
                      // request is still what gets returned.
                      if (r.error) return ApiReply{std::nullopt, r.error};
                      return ApiReply{base::Json{{"status", remembered}}, std::nullopt};
                    },
                .onSuccess =
                    [weak](const base::Json& m) {
                      auto self = weak.lock();
                      if (!self) return;
                      std::string text = m.value("status", "");
                      showInfo(*self, text.empty() ? "Проверка обновления завершена" : text);
                    },
                .testBusy = false,
                .fetchAfter = false});
}

// Ignored while busy. Busy is set for a single state fetch on a task, then cleared on the UI
// thread just before the update check starts.
void onUpdateTapped(Desktop& d) {
  if (d.busy) return;
  setBusy(d, true);
  // A strong pointer, so the desktop stays alive until the task and its toUI callback finish.
  auto self = d.shared_from_this();
  base::startTask([self] {
    // A failed fetch keeps the last state on screen; the state loop fetches again soon.
    (void)self->api->fetchState();
    self->toUI([self] {
      setBusy(*self, false);
      runUpdateCheck(*self);
    });
  });
}

// Built from the state copy alone; the platform suffix is fixed text.
void onAboutTapped(Desktop& d) {
  const UiState& s = d.uiState;
  showInfo(d, "TOLVO-VPN\n" + s.app_version_name + " (" + std::to_string(s.app_version) + ")\n" + s.platform +
                  " · linux/amd64\n" + s.mode + " · " + s.routing_profile);
}

// Only a yes sends /api/quit, on a task, and its reply is ignored; the dialog callback captures a
// strong pointer to the desktop.
void onQuitTapped(Desktop& d) {
  auto self = d.shared_from_this();
  toolkit::showConfirm(
      "Выход", "Выйти из TOLVO-VPN?",
      [self](bool yes) {
        if (!yes) return;
        // A quit that got no answer leaves the window open, where the user can ask again.
        base::startTask([self] { (void)self->api->apiCall("/api/quit", base::Json::object()); });
      },
      *d.window);
}

}  // namespace

// Looks for any stop word as a substring of the trimmed status. Words marked lowered are searched
// in the base::toLower form and the rest in the trimmed text as is, so "sha256 ok" does not match,
// because "SHA256" is searched unlowered. An empty status never matches.
bool isUpdateStopStatus(std::string_view status) {
  const std::string plain = base::trim(status);
  const std::string lower = base::toLower(plain);
  struct Word {
    const char* text;
    bool lowered;
  };
  static const Word kWords[] = {{"свежая", true},      {"недоступен", true},      {"Установлено", false},
                                {"перезапуск", true},  {"SHA256", false},         {"не удалось", true},
                                {"некуда", true},      {"канарейке", true},       {"windows-сборк", true},
                                {"обновление:", true}, {"уже загружается", true}, {"лимитная", true},
                                {"жду сеть", true},    {"загружаю", true}};
  for (const auto& w : kWords)
    if ((w.lowered ? lower : plain).find(w.text) != std::string::npos) return true;
  return false;
}

std::shared_ptr<SettingsTab> buildSettingsTab(Desktop& d) {
  auto t = std::make_shared<SettingsTab>();
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  // Turns a handler that takes Desktop& first into a widget callback. The callback locks the weak
  // pointer and forwards the widget's arguments, so every handler built this way does nothing once
  // the desktop is gone.
  auto on = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto self = weak.lock()) fn(*self, args...);
    };
  };

  t->mode = std::make_shared<Select>(std::vector<std::string>{kModeTun, kModeProxy}, nullptr);
  t->mode->setSelected(kModeTun);
  // The label is mapped through deskopt::ModeFromOption before posting, and writes made during a
  // refresh are skipped.
  t->mode->setOnChanged(on([](Desktop& self, const std::string& choice) {
    if (!self.suppress) postOptions(self, base::Json{{"mode", deskopt::ModeFromOption(choice)}});
  }));
  t->mode->setName("mode");
  t->routing = std::make_shared<Select>(std::vector<std::string>{kRouteAll, kRouteBypass}, nullptr);
  t->routing->setSelected(kRouteAll);
  t->routing->setOnChanged(
      on([](Desktop& self, const std::string& choice) { onRoutingChanged(self, choice); }));
  t->routing->setName("settings-routing");
  t->sysproxy = std::make_shared<Check>("Системный прокси (браузер)", on(onProxyChanged));
  t->sysproxy->setName("sysproxy");
  t->tunLabel = newLabel("TUN: …");
  t->tunLabel->setWrap(true);
  t->tunLabel->setName("tun-label");
  t->tunRights = std::make_shared<Button>("Права TUN", on([](Desktop& self) { grantTunRights(self); }));
  t->tunRights->setImportance(Importance::High);
  t->tunRights->setName("tun-rights");

  // Makes one box per table entry, in table order, and registers each in t->options under its
  // member name so that refreshSettingsTab and boxOf can find it.
  auto boxes = [&](const auto& table) {
    std::vector<WidgetPtr> out;
    for (const OptionBox& o : table) {
      const std::string name = o.member;
      // Protocol boxes go to onProtocolChanged, which does its own suppress check; the other boxes
      // post {member: value} unless suppressed.
      const bool protocol = name == kUdp || name == kTcp;
      auto c = std::make_shared<Check>(o.label, on([name, protocol](Desktop& self, bool value) {
                                         if (protocol) return onProtocolChanged(self, name, value);
                                         if (!self.suppress) postOptions(self, base::Json{{name, value}});
                                       }));
      c->setName("opt:" + name);
      t->options.emplace_back(name, c);
      out.push_back(c);
    }
    return out;
  };

  t->diagnostics = newLabel("…");
  t->diagnostics->setStyle(TextStyle::Mono);
  t->diagnostics->setWrap(true);
  t->diagnostics->setName("diagnostics");
  t->update = std::make_shared<Button>("Обновление", on(onUpdateTapped));
  t->update->setName("update");
  t->about = std::make_shared<Button>("О программе", on(onAboutTapped));
  t->about->setName("about");
  t->quit = std::make_shared<Button>("Выход", on(onQuitTapped));
  t->quit->setImportance(Importance::Danger);
  t->quit->setName("quit");

  std::vector<WidgetPtr> items{sectionTitle("Подключение"),
                               t->mode,
                               t->routing,
                               t->sysproxy,
                               t->tunLabel,
                               t->tunRights,
                               std::make_shared<Separator>(),
                               sectionTitle("Автоматика")};
  auto add = [&](std::vector<WidgetPtr> more) { items.insert(items.end(), more.begin(), more.end()); };
  add(boxes(kAutomation));
  add({std::make_shared<Separator>(), sectionTitle("Протоколы")});
  add(boxes(kProtocols));
  add({std::make_shared<Separator>(), sectionTitle("Дополнительно")});
  add(boxes(kExtra));
  add({std::make_shared<Separator>(), sectionTitle("О программе"), t->diagnostics,
       std::make_shared<Grid>(3, std::vector<WidgetPtr>{t->update, t->about, t->quit})});
  t->root = std::make_shared<VScroll>(newVBox(std::move(items)));
  return t;
}

// Writes the state into the widgets; the caller holds suppress, so the handlers that check it post
// nothing for these writes.
void refreshSettingsTab(Desktop& d) {
  SettingsTab& t = *d.settingsTab;
  const UiState& s = d.uiState;
  // Each registered box takes its flag from member().
  for (auto& [name, box] : t.options) box->setChecked(member(s, name));
  t.sysproxy->setChecked(s.sysproxy);
  // Proxy is shown when the state says "proxy" or when TUN is unsupported; for example, mode "tun"
  // with tun_supported false still shows the proxy label.
  const std::string mode = s.mode == "proxy" || !s.tun_supported ? kModeProxy : kModeTun;
  if (t.mode->selected() != mode) t.mode->setSelected(mode);
  // Only "bypass-ru" maps to the bypass label; any other profile, including an empty one, shows
  // route-all.
  const std::string route = s.routing_profile == "bypass-ru" ? kRouteBypass : kRouteAll;
  if (t.routing->selected() != route) t.routing->setSelected(route);
  // The main tab's routing select follows the same state, but only once the main tab exists.
  if (d.mainTab) refreshMainRouting(d);
  // The system proxy box is hidden only when the mode is exactly "tun"; any other mode shows it.
  if (s.mode == "tun")
    t.sysproxy->hide();
  else
    t.sysproxy->show();
  // An unsupported TUN takes precedence over the rights flag; when TUN is supported, tun_caps
  // picks between the two other texts.
  t.tunLabel->setText(!s.tun_supported ? "TUN недоступен — только браузер"
                      : s.tun_caps     ? "Права TUN есть"
                                       : "Нужны права TUN (пароль в окне)");
  // Three fixed lines plus the trimmed status line, which may be empty.
  t.diagnostics->setText(s.app_version_name + " (" + std::to_string(s.app_version) + ") · linux/amd64\n" +
                         s.mode + " · " + s.routing_profile + " · VPN=" + (s.running ? "true" : "false") +
                         "\nключей " + std::to_string(s.nodes.size()) + " · подписок " +
                         std::to_string(s.subs.size()) + "\n" + base::trim(s.status));
}

}  // namespace tolvo::desktop
